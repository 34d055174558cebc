// tarn's stand-in CAN adapter library: the six operations of tarn/can.h over
// one virtual CAN bus, in process. Any library with the same six operations can
// take its place; the extras declared here exist only in the stand-in.
//
// Channels. Handles 81 to 88 name eight channels. Every initialised channel is
// a node on one virtual bus: a frame written on one channel is delivered to
// the receive queue of every other initialised channel whose filter accepts
// it, in the order written. The sender does not receive its own frame, and a
// channel in id mode 0 receives no 29-bit frames.
//
// Message type bits (tarn/can.h). Bit 0: remote request. Bit 1: 29-bit
// identifier. Bit 7: status message, never sent by the bus.
//
// Operations and their answers (status words in tarn/can.h):
//   can_initialise(ch, bitrate_kbit, id_mode, reserved, reserved16)
//     bitrate_kbit one of 10 20 50 100 125 250 500 800 1000; id_mode 0 for
//     11-bit frames only, 1 for 11- and 29-bit frames; the reserved arguments
//     are ignored.
//       can_initialise(81, 500, 1, 0, 0) == CAN_OK, and again == CAN_ALREADY_INITIALISED
//       can_initialise(81, 333, 1, 0, 0) == CAN_BAD_PARAMETER (channel stays as it was)
//   can_write(ch, &m)
//       delivers m; refuses an unknown type (CAN_BAD_TYPE; also a 29-bit type
//       on a channel in id_mode 0), a length above 8 (CAN_BAD_LENGTH), an
//       identifier above 0x7FF for 11-bit or 0x1FFFFFFF for 29-bit types
//       (CAN_BAD_ID). A refused frame is not sent.
//   can_read(ch, &m, timestamp)
//       CAN_OK: m holds the oldest queued frame, the queue is now empty;
//       CAN_RX_PENDING: m holds the oldest queued frame, more are queued;
//       CAN_RX_EMPTY: nothing queued, m untouched. A remote request arrives
//       with its requested length and zero data. When timestamp is not null it
//       points to a std::uint64_t that receives the frame's bus time in
//       microseconds.
//   can_filter(ch, from, to, mode)
//       mode 0: only 11-bit frames with from <= id <= to pass;
//       mode 1: only 29-bit frames with from <= id <= to pass;
//       mode 2: every frame passes (from and to ignored), as after initialise.
//       Replaces the previous filter; refused with CAN_BAD_FILTER (old filter
//       kept) for an unknown mode, from above to, or a bound outside the mode's
//       identifiers. Frames already queued stay queued.
//   can_status(ch)
//       CAN_OVERRUN when the receive queue lost frames since the status was
//       last read (this read clears it), CAN_RX_PENDING when frames are queued,
//       both or CAN_OK.
//   can_reset(ch)
//       empties the receive queue and clears the overrun; the channel stays
//       initialised and keeps its bit rate, id mode and filter.
// Every operation answers CAN_ILLEGAL_CHANNEL for an unknown handle and
// every one but can_initialise CAN_NOT_INITIALISED for a channel that is not
// initialised; neither changes anything. A null record is CAN_BAD_PARAMETER.
//
// Queues. Each channel's receive queue holds CAN_RX_QUEUE_DEPTH frames. A
// frame arriving at a full queue is lost and the channel's overrun is set.
#pragma once

#include <cstdint>

#include "tarn/can.h"

#if defined(_WIN32)
// CanAdapter.dll's exports come from its module-definition file alone: the six
// operations by ordinal without names, then every TARN_CAN_API function
// declared here by name.
#define TARN_CAN_API
#else
#define TARN_CAN_API __attribute__((visibility("default")))
#endif

inline constexpr int CAN_RX_QUEUE_DEPTH = 64;

extern "C" {
// Stand-in extra, not one of the six operations: returns every channel to
// its state when the library was loaded (not initialised, queues empty), the
// bus time to 0 and removes the observer.
TARN_CAN_API void tarn_can_reset_all();

// Stand-in extras for hosts that trace and replay the bus and count what
// crossed it. A host looks them up by name at run time; a vendor's library
// lacks them.
//
// tarn_can_set_time(us)
//     sets the bus time in microseconds (0 after loading); every frame that
//     crosses the bus from now on is stamped with it, and the read operation's
//     timestamp reports the stamp. A host calls it before each step with the
//     step's simulated time.
//       tarn_can_set_time(40000); can_write(81, &m); can_read(82, &got, &t) -> t == 40000
// tarn_can_observe(observer, context)
//     the observer is called for every frame that crosses the bus, written or
//     injected, with context, the sending channel, the frame as receivers get
//     it (a remote request carries zero data) and its stamp, once per frame
//     whether or not any channel receives it. A refused frame does not cross.
//     One observer at a time; a null observer removes it. It runs inside the
//     write or inject call and must not call the library.
// tarn_can_inject(ch, &m)
//     puts m on the bus as if channel ch had sent it: through the receivers'
//     id modes, filters and queues, overruns included, exactly like a write.
//     When ch is initialised the write operation's rules and answers apply in
//     full (a 29-bit frame on a channel in id mode 0 is CAN_BAD_TYPE) and ch
//     does not receive the frame. When ch is not initialised it stands for
//     another node on the bus: the frame still reaches every initialised
//     channel, a 29-bit frame those in id mode 1, and ch stays closed.
//     CAN_ILLEGAL_CHANNEL for an unknown handle, CAN_BAD_PARAMETER for a null
//     record, CAN_BAD_TYPE, CAN_BAD_LENGTH or CAN_BAD_ID as for a write.
//       can_initialise(82, 500, 1, 0, 0); tarn_can_inject(83, &m) == CAN_OK;
//       can_read(82, &got, nullptr) == CAN_OK, got == m
// tarn_can_channel_stats(ch, &stats)
//     what channel ch did since the library was loaded or tarn_can_reset_all,
//     for a host's end-of-run summary: its bit rate and id mode while it is
//     initialised (0 and -1 while not), the frames it put on the bus (written,
//     or injected as from it), those queued for it, its writes and injects
//     that sent nothing (any answer but CAN_OK, CAN_NOT_INITIALISED included),
//     and the frames lost at its full queue. Initialising a channel keeps its
//     counts. CAN_ILLEGAL_CHANNEL for an unknown handle, CAN_BAD_PARAMETER for
//     a null record.
//       can_initialise(81, 500, 1, 0, 0); can_initialise(82, 500, 1, 0, 0);
//       can_write(81, &m); can_write(81, &too_long) == CAN_BAD_LENGTH;
//       tarn_can_channel_stats(81, &s) -> s.bitrate_kbit 500, s.sent 1, s.refused 1
//       tarn_can_channel_stats(82, &s) -> s.received 1, s.lost 0
using TarnCanObserver = void (*)(void* context, std::int32_t channel, const CanMessage* frame,
                                 std::uint64_t time_us);
struct TarnCanChannelStats {
    std::int32_t bitrate_kbit;
    std::int32_t id_mode;
    std::uint64_t sent;
    std::uint64_t received;
    std::uint64_t refused;
    std::uint64_t lost;
};
TARN_CAN_API void tarn_can_set_time(std::uint64_t microseconds);
TARN_CAN_API void tarn_can_observe(TarnCanObserver observer, void* context);
TARN_CAN_API CanStatus tarn_can_inject(std::int32_t channel, const CanMessage* message);
TARN_CAN_API CanStatus tarn_can_channel_stats(std::int32_t channel, TarnCanChannelStats* stats);
}
