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
//
// Bus faults (tarn_can_set_faults below). Each channel has a transmit and a
// receive error counter, as a CAN controller has, and a bus state that the
// status operation answers beside the overrun and pending words:
//   CAN_BUS_WARNING   an error counter is at 96 or more
//   CAN_BUS_PASSIVE   an error counter is at 128 or more (error passive)
//   CAN_BUS_OFF       the controller is off the bus
// one of the three at a time, the worst, and none while the channel is error
// active. Without scripted faults the counters stay 0 and no word appears.
// The counters:
//   transmit: +8 for each frame the channel sends that is not acknowledged,
//     unless it is error passive already (as the CAN standard has it, so a
//     lone sender stays error passive and never goes bus off); -1 for each
//     frame it sends that crosses the bus.
//   receive: +8 for each error frame on the bus that another channel
//     signalled, up to 255; -1 for each frame that crosses the bus while the
//     channel is on it, whatever its filter.
// Only initialised channels that are on the bus count; initialise starts a
// channel at 0, reset keeps its counters, and leaving bus off clears them.
// Every frame that crosses is acknowledged outside a no_ack fault, whether or
// not another channel is open: the bus stands for nodes that are not modelled
// as well.
//
// The operations on a faulty channel:
//   can_status  the bus state word, with CAN_OVERRUN and CAN_RX_PENDING as
//               ever: 0x20020 is error passive with frames queued.
//   can_write   a valid frame (the usual refusals come first) is answered
//               CAN_BUS_OFF and not sent while the channel is bus off;
//               CAN_TX_NO_ACK when it went out unacknowledged (no_ack) and
//               reached no one; otherwise CAN_OK, also when a drop fault lost
//               it on the bus, which a sender does not see.
//   can_read    the queue alone, never a bus-state word: frames received
//               under warning or error passive read as ever (0 or
//               CAN_RX_PENDING, which tarn_fetch passes on). A bus-off
//               channel receives nothing; what it had queued stays readable.
//   tarn_can_inject, tarn_can_inject_error  as a write of that channel: from
//               a bus-off channel CAN_BUS_OFF, nothing sent.
// initialise, reset and filter answer as ever.
//
// Error frames (status records, tarn/can_rules.h's tarn::can_error) go to the
// observer, never to a receive queue:
//   on the bus, from the channel that signalled it (an error_frames fault, or
//   tarn_can_inject_error): bus_error, no data;
//   a channel's controller, as SocketCAN reports them, for an initialised
//   channel only:
//     no_ack | counters, data[6] and data[7] the counters after it: each
//       frame not acknowledged;
//     controller | counters, data[1] tx_warning/rx_warning or
//       tx_passive/rx_passive for each side, transmit and receive, in the
//       new state (its counter at the level, or the state a fault imposes:
//       both sides), or active: each change of bus state but bus off;
//     bus_off: going bus off; restarted: back on the bus.
#pragma once

#include <cstdint>
#include <string_view>

#include "tarn/can.h"
#include "tarn/can_rules.h"

#if defined(_WIN32)
// CanAdapter.dll's exports come from its module-definition file alone: the six
// operations by ordinal without names, then the extras of
// tarn/can_adapter_extras.inc by name.
#define TARN_CAN_API
#else
#define TARN_CAN_API __attribute__((visibility("default")))
#endif

inline constexpr int CAN_RX_QUEUE_DEPTH = 64;

extern "C" {
// The extras: the stand-in's functions beside the six operations, declared at
// the end of this block from the one list of them (tarn/can_adapter_extras.inc).
// A host looks them up by name at run time to trace and replay the bus, to
// count what crossed it and to script faults; a vendor's library lacks them.
//
// tarn_can_reset_all()
//     returns every channel to its state when the library was loaded (not
//     initialised, queues empty, no faults), the bus time to 0 and removes
//     the observer.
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
//     It sees every error frame too (above), with the channel it is from.
//     One observer at a time; a null observer removes it. It runs inside the
//     library call that made the frame and must not call the library.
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
//     counts. Under faults (below) a frame refused while bus off or not
//     acknowledged is refused, one a drop fault lost is sent (the sender
//     cannot tell), and error frames are no frames. CAN_ILLEGAL_CHANNEL for an
//     unknown handle, CAN_BAD_PARAMETER for a null record.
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

// tarn_can_inject_error(ch, &e)
//     puts an error frame on the bus as if channel ch had signalled it, open
//     or not: e is a status record (type CAN_TYPE_STATUS, id the class bits,
//     length 0 to 8), as the observer shows error frames. The observer sees
//     it and every other initialised channel on the bus counts it (+8 on its
//     receive counter); it is queued nowhere. CAN_BAD_TYPE for another type,
//     CAN_BAD_ID for an id above 0x1FFFFFFF, CAN_BAD_LENGTH above 8,
//     CAN_BUS_OFF when ch is bus off, and CAN_ILLEGAL_CHANNEL and
//     CAN_BAD_PARAMETER as for inject.

// ---- Scripted faults -----------------------------------------------------------
// A fault acts on one channel, open or not, while the bus time t is in
// [from_us, until_us). It takes effect when the bus time is set: at each
// tarn_can_set_time, and for the time already set when the faults are.
//   bus_off        the channel is off the bus (above); when the last bus_off
//                  fault on it ends, its counters are cleared and it is back.
//   error_passive  the channel's state is at least error passive; the frames
//   warning        at least warning; flow as ever. The counters are untouched,
//                  so the state is the counters' again when the fault ends.
//   no_ack         the channel's frames are not acknowledged: they reach no
//                  one and raise its transmit counter.
//   drop           frames the channel sends (written or injected) are lost on
//                  the bus: every nth frame counted from the fault's start, or
//                  with probability rate, drawn from seed (the same seed, the
//                  same frames lost). A lost frame is not seen by the
//                  observer.
//   error_frames   an error frame from the channel at every tarn_can_set_time
//                  in the window (not while the channel is bus off).
// Overlapping faults add up: the worst state wins (bus off over error passive
// over warning over the counters' state), a channel bus off sends nothing, so
// no drop or no_ack counts its frames, a frame lost by a drop fault is not
// also unacknowledged, and two drop faults each count every frame (either one
// loses it).
enum : std::int32_t {
    TARN_CAN_FAULT_BUS_OFF = 1,
    TARN_CAN_FAULT_ERROR_PASSIVE = 2,
    TARN_CAN_FAULT_WARNING = 3,
    TARN_CAN_FAULT_NO_ACK = 4,
    TARN_CAN_FAULT_DROP = 5,
    TARN_CAN_FAULT_ERROR_FRAMES = 6,
};
inline constexpr std::uint64_t TARN_CAN_FAULT_FOREVER = ~std::uint64_t{0};  // until_us: to the end
inline constexpr std::int32_t TARN_CAN_MAX_FAULTS = 64;

struct TarnCanFault {
    std::int32_t channel;   // 81 to 88
    std::int32_t kind;      // TARN_CAN_FAULT_...
    std::uint64_t from_us;  // from this bus time
    std::uint64_t until_us; // up to, not including, this one; TARN_CAN_FAULT_FOREVER
    double rate;            // drop: the probability a frame is lost, 0 to 1 (when nth is 0); others 0
    std::uint32_t nth;      // drop: every nth frame is lost, rate 0; others 0
    std::uint64_t seed;     // drop by rate: the draws' seed
};

// What a fault did so far.
struct TarnCanFaultEffect {
    std::uint64_t times_active;  // tarn_can_set_time calls in its window
    std::uint64_t frames;        // bus_off: frames refused; no_ack: not acknowledged;
                                 // drop: lost; error_frames: error frames sent; others 0
    std::uint64_t counted;       // drop: the frames it counted
};

// tarn_can_set_faults(faults, count)
//     replaces the schedule with count faults (0 and null: none), checked in
//     full first: CAN_BAD_PARAMETER, the schedule unchanged, for more than
//     TARN_CAN_MAX_FAULTS, an unknown channel or kind, until_us not above
//     from_us, a drop fault with both nth and rate or a rate outside 0 to 1
//     (rate 0 loses nothing), or another fault with either. The effects
//     start at 0.
// tarn_can_fault_effects(effects, count)
//     copies the effects of the first count faults of the schedule;
//     CAN_BAD_PARAMETER when count is more than the schedule holds.

#define TARN_CAN_EXTRA(result, name, parameters) TARN_CAN_API result name parameters;
#include "tarn/can_adapter_extras.inc"
#undef TARN_CAN_EXTRA
}

namespace tarn {

// The fault kinds and their names in a model: the one list of them.
struct CanFaultKind {
    std::int32_t kind;
    std::string_view name;
};

inline constexpr CanFaultKind can_fault_kinds[] = {
    {TARN_CAN_FAULT_BUS_OFF, "bus_off"}, {TARN_CAN_FAULT_ERROR_PASSIVE, "error_passive"},
    {TARN_CAN_FAULT_WARNING, "warning"}, {TARN_CAN_FAULT_NO_ACK, "no_ack"},
    {TARN_CAN_FAULT_DROP, "drop"},       {TARN_CAN_FAULT_ERROR_FRAMES, "error_frames"},
};

}  // namespace tarn
