// Bus traces in the two formats CAN tools exchange, and replay of recorded
// traffic, on the stand-in bus's simulated time.
//
// candump log, one frame a line:
//   (1000000000.020000) ch81 123#DEADBEEF T       11-bit data frame
//   (1000000000.040000) ch82 1ABCDEF0#0102 T       29-bit: 8 hex digits
//   (1000000000.060000) ch81 123#R T               remote request, length 0
//   (1000000000.060000) ch81 123#R4 T              remote request, length 4
// The interface is the sending channel ("ch" and its handle) and the last
// field its direction (T: the channel sent it; R: it received it). An error
// frame carries candump's error flag 0x20000000 on the identifier with the
// class bits of linux/can/error.h, its eight data bytes, and no direction:
//   (1000000000.080000) ch81 20000040#0000000000000000    bus off
//
// Vector ASC, in the layout can-utils' log2asc writes:
//   date Sun Sep  9 01:46:40 2001
//   base hex  timestamps absolute
//   no internal events logged
//      0.020000 1  123             Tx   d 4 DE AD BE EF
//      0.040000 2  1ABCDEF0x       Tx   d 2 01 02
//      0.060000 1  123             Tx   r 4
//      0.080000 1  ErrorFrame
// Channel 1 is handle 81 ... 8 is 88; the date is the base in UTC and the
// times count from it. ASC keeps no class or data of an error frame.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarn/can.h"
#include "tarn/system.h"

namespace tarn::buslog {

class TraceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The base added to simulated time in traces unless the run asks for another:
// 1000000000 s after the epoch, 2001-09-09 01:46:40 UTC. Not 0: log2asc takes
// every frame whose seconds are 0 for the first frame of a log.
inline constexpr std::uint64_t default_base_us = 1'000'000'000'000'000;

// Now, in microseconds since the epoch: the base of a trace on wall-clock time.
std::uint64_t wall_clock_us();

enum class Format { candump, asc };

// The format a file's extension names: .log candump, .asc ASC, in any case.
// Throws TraceError naming the file otherwise.
Format format_of(const std::filesystem::path& file);

// A frame of a trace file.
struct TraceFrame {
    std::uint64_t time_us = 0;  // timestamp in the file's own time base
    CanMessage message{};       // id, type bits (remote, 29-bit), length, data;
                                // an error frame is a status record (tarn/can_rules.h)
    char direction = 0;         // 'T' sent, 'R' received, 0 when not given
    std::string interface;      // candump: the interface; ASC: the channel number
    std::size_t line = 0;       // line number in the file, from 1
};

// The longest line a trace may have, in bytes, its line end not counted.
// Lines of tools' traces are some tens of bytes; the limit keeps a reader's
// memory bounded whatever a file holds.
inline constexpr std::size_t max_trace_line = 65536;

// A strict reader of a trace, frame by frame, in memory bounded by the
// longest line: anything but the format's lines is a TraceError
// "<name>:<line>: <what is wrong>". Empty lines are skipped. CAN FD frames are
// refused, since the bus carries classic CAN only. An error frame becomes a
// status record: from candump its class and data bytes, from ASC's
// "ErrorFrame" an error on the bus (bus_error, no data), as asc2log reads it.
//   "(1.000000) ch82 20000040#0000000000000000" -> type CAN_TYPE_STATUS, id 0x40, length 8
//   "(1000000000.020000) ch81 123#DEADBEEF T" -> time 1000000000020000,
//       id 0x123, type 0, length 4, DE AD BE EF, 'T', "ch81"
//   "(1.5) ch81 123#00"    -> TraceError "x.log:1: timestamp must be (seconds.micros) ..."
//   "(1.000000) ch81 1234#00" -> TraceError "x.log:1: identifier must have 3 or 8 hex digits ..."
class TraceReader {
public:
    // A file, through the operating-system seam, in the format its extension
    // names or in the one given. Throws TraceError when it cannot be opened.
    explicit TraceReader(const std::filesystem::path& file);
    TraceReader(const std::filesystem::path& file, Format format);
    // A stream, named in messages as name.
    TraceReader(std::istream& in, std::string name, Format format);
    TraceReader(TraceReader&&) noexcept;
    TraceReader& operator=(TraceReader&&) noexcept;
    ~TraceReader();

    // The next frame; false at the end of the trace.
    bool next(TraceFrame& frame);
    // The same without the interface and direction; allocates nothing.
    bool next(std::uint64_t& time_us, CanMessage& message, std::size_t& line);
    // Back to the first line.
    void rewind();
    const std::string& name() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Every frame of a trace at once.
std::vector<TraceFrame> read_candump(std::istream& in, const std::string& name);
std::vector<TraceFrame> read_asc(std::istream& in, const std::string& name);
// Either reader, chosen by the file's extension.
std::vector<TraceFrame> read_trace(const std::filesystem::path& file);

// Writes every frame that crosses the bus to a trace file as it happens.
// Lines are made in one buffer made with the writer and go out whole, in
// large writes, so nothing is allocated per frame and the file ends on a
// complete line however the run ends. Writes go through the operating-system
// seam.
class BusLogWriter {
public:
    // Creates or replaces file; base_us is the wall time of simulated time 0.
    // Throws TraceError naming the file when it cannot be created.
    BusLogWriter(const std::filesystem::path& file, Format format, std::uint64_t base_us = default_base_us);
    // Writes to a descriptor already open, such as standard output, which
    // close() flushes but leaves open; name stands for it in messages.
    BusLogWriter(os::Descriptor descriptor, std::string name, Format format, std::uint64_t base_us = default_base_us);
    BusLogWriter(const BusLogWriter&) = delete;
    BusLogWriter& operator=(const BusLogWriter&) = delete;
    ~BusLogWriter();

    // One frame sent by channel (81 to 88) at time_us of simulated time.
    void write(std::int32_t channel, const CanMessage& frame, std::uint64_t time_us) noexcept;
    // The same, in the shape of the stand-in library's observer callback
    // (TarnCanObserver) with the writer as its context.
    static void observe(void* writer, std::int32_t channel, const CanMessage* frame, std::uint64_t time_us);
    // Hands what is written so far to the file, for a reader following it
    // (tail -f); a failure is reported by close().
    void flush() noexcept;
    // Flushes and closes the file; throws TraceError naming it when any write
    // failed. The destructor flushes and closes without reporting.
    void close();
    // Whether a write has failed, and its error number (0 for an output
    // given up as stalled).
    bool failed() const noexcept { return failed_; }
    int error() const noexcept { return failure_.error; }

private:
    void start();
    void stamp(std::uint64_t time_us) noexcept;

    static constexpr std::size_t buffer_size = 1 << 16;
    static constexpr std::size_t line_room = 160;  // the longest line, with room to spare
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    os::Descriptor file_ = os::no_descriptor;
    bool owned_ = true;  // closed by close(), not only flushed
    std::string name_;
    Format format_;
    std::uint64_t base_us_;
    bool failed_ = false;  // once a write failed, nothing more is written
    os::Written failure_;
    std::size_t failed_size_ = 0;
    // The text of the last frame's time, up to its channel, and of its seconds.
    std::uint64_t stamp_time_us_ = 0;
    std::uint64_t stamp_seconds_ = 0;
    char stamp_[48] = {};
    std::size_t stamp_size_ = 0;
    std::size_t seconds_size_ = 0;
};

// Recorded traffic, checked in full before a run, played into the bus step
// by step. The file is read twice, to check it and then to play it a frame at
// a time, so memory does not grow with the file.
class ReplaySchedule {
public:
    // Reads the whole file and refuses a malformed line or a timestamp
    // earlier than the line before it; refuses a file that is not a regular
    // file, which cannot be read twice. start_us is the file time played at
    // simulated time 0; by default the first frame's. Frames before it are
    // never played.
    explicit ReplaySchedule(const std::filesystem::path& file, std::optional<std::uint64_t> start_us = std::nullopt);

    // Every frame not yet played whose time after start is at most now_us,
    // handed to inject(const CanMessage&) in file order, error frames as
    // status records. Called once a step with the step's time, it plays the
    // frames of (previous step, this step]. Allocates nothing; throws
    // TraceError when the file has changed since it was checked and no
    // longer reads.
    template <class Inject>
    void play_until(std::uint64_t now_us, Inject&& inject) {
        while (has_pending_ && pending_.time_us <= now_us) {
            inject(pending_.message);
            ++played_;
            advance();
        }
    }

    std::size_t size() const { return size_; }                 // frames to play
    std::size_t played() const { return played_; }             // played so far
    std::size_t before_start() const { return before_start_; } // never played

private:
    static std::filesystem::path check_regular(const std::filesystem::path& file);
    void advance();  // reads the next frame to play

    struct Timed {
        std::uint64_t time_us = 0;  // after start
        CanMessage message{};
    };
    TraceReader reader_;
    std::uint64_t start_ = 0;
    Timed pending_;
    bool has_pending_ = false;
    std::size_t size_ = 0;
    std::size_t played_ = 0;
    std::size_t before_start_ = 0;
};

}  // namespace tarn::buslog
