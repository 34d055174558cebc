// Strict readers of candump logs and ASC traces, line by line with bounded
// memory, and the replay schedule.
#include <algorithm>
#include <array>
#include <cstring>
#include <istream>
#include <string_view>

#include "tarn/buslog.h"
#include "tarn/can.h"
#include "tarn/can_rules.h"
#include "tarn/quote.h"
#include "tarn/system.h"

namespace tarn::buslog {

namespace {

// Marked noreturn, so callers test, fail and go on using the parsed value without an else branch.
[[noreturn]] void fail(const std::string& name, std::size_t line, const std::string& what) {
    throw TraceError(text::at_line(name, line, what));
}

// A field or line of the file as a message shows it: a prefix, with control
// characters, NUL among them, escaped.
std::string quoted(std::string_view s) { return text::quote(s, '"'); }

// A file's name as messages show it: a prefix of a long one.
std::string shown_name(const std::filesystem::path& file) { return text::shorten(file.string(), text::max_shown_path); }

// Only space and tab separate fields. The CR of a CR LF line end is gone before a line is split.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Gives 0 to 15, or -1 for a character that is no hex digit; callers must test for it before
// shifting.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The latest time a trace line can give: twelve digits of seconds.
constexpr std::uint64_t max_trace_time_us = 999'999'999'999'999'999;

// Unsigned decimal of 1 to max_digits digits; false for anything else.
bool parse_decimal(std::string_view s, std::uint64_t& out, std::size_t max_digits = 12) {
    // The digit limit is what rules out overflow: twelve digits, the most used here, stay far
    // below 2^64. Signs and blanks are refused by the digit test.
    if (s.empty() || s.size() > max_digits) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Written only on success, so a caller's value survives a refused field.
    out = v;
    return true;
}

// Hex of 1 to 8 digits; false for anything else.
bool parse_hex(std::string_view s, std::uint32_t& out) {
    // Eight digits fill exactly 32 bits, so the shifts below lose nothing.
    if (s.empty() || s.size() > 8) return false;
    std::uint32_t v = 0;
    for (char c : s) {
        const int d = hex_value(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    out = v;
    return true;
}

// The blank-separated fields of a line: at most max_fields, and whether
// there were more. Fixed in size, so reading a line allocates nothing.
struct Fields {
    static constexpr std::size_t max_fields = 64;
    // Views into the line that was split, valid only as long as its bytes stay in the reader's
    // buffer.
    std::array<std::string_view, max_fields> items;
    std::size_t count = 0;
    bool more = false;

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::string_view operator[](std::size_t i) const { return items[i]; }
};

// Runs of blanks count as one separator, and blanks at either end give no empty field.
Fields split(std::string_view line) {
    Fields fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t begin = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        // Only trailing blanks were left, so there is no field to store and the loop ends.
        if (i == begin) continue;
        // Tested once another field is known to exist: 64 fields followed by blanks are complete,
        // and a 65th sets more.
        if (fields.count == Fields::max_fields) {
            fields.more = true;
            break;
        }
        fields.items[fields.count++] = line.substr(begin, i - begin);
    }
    return fields;
}

// Kept apart from split because comments, header lines and ASC error frames may have more fields
// than this without harm.
void check_field_count(const Fields& fields, const std::string& name, std::size_t line) {
    if (fields.more)
        fail(name, line, "a frame has at most " + std::to_string(Fields::max_fields) + " fields");
}

// ---- candump ---------------------------------------------------------------

// "(1000000000.020000)": seconds and exactly six digits of microseconds.
bool parse_candump_time(std::string_view s, std::uint64_t& us) {
    // The shortest valid form is "(0.000000)", ten characters: two parentheses, one digit of
    // seconds, the dot and six digits.
    if (s.size() < 10 || s.front() != '(' || s.back() != ')') return false;
    s = s.substr(1, s.size() - 2);
    const std::size_t dot = s.find('.');
    std::uint64_t seconds = 0;
    std::uint64_t micros = 0;
    // The first dot is taken, so a second one lands in the microseconds and fails the digit or
    // length test.
    if (dot == std::string_view::npos || s.size() - dot - 1 != 6) return false;
    if (!parse_decimal(s.substr(0, dot), seconds) || !parse_decimal(s.substr(dot + 1), micros, 6)) return false;
    // "(1.500000)" gives 1 * 1000000 + 500000 = 1500000. Twelve digits of seconds reach at most
    // max_trace_time_us, which fits in 64 bits.
    us = seconds * 1'000'000 + micros;
    return true;
}

// "123#DEADBEEF", "1ABCDEF0#01.02", "123#R", "123#R4".
void parse_candump_frame(std::string_view s, CanMessage& m, const std::string& name, std::size_t line) {
    // Cutting at the first '#' leaves the second one of a CAN FD frame, "123##...", at the front
    // of rest, where it is recognised below.
    const std::size_t hash = s.find('#');
    if (hash == std::string_view::npos) fail(name, line, "frame " + quoted(s) + " has no '#'");
    const std::string_view id = s.substr(0, hash);
    std::string_view rest = s.substr(hash + 1);
    std::uint32_t value = 0;
    // The number of digits, not the value, tells the frame kind: "123" is an 11-bit identifier and
    // "00000123" a 29-bit one with the same value.
    if ((id.size() != 3 && id.size() != 8) || !parse_hex(id, value))
        fail(name, line, "identifier " + quoted(id) + " must have 3 hex digits (11-bit) or 8 (29-bit)");
    const bool extended = id.size() == 8;
    // An error frame has the flag and nothing else outside the class bits. 20000040 passes and
    // keeps 40 as its class; with a further high bit set it is no error frame and fails the range
    // check.
    const bool error = extended && (value & ~can_error::class_mask) == can_error::flag;
    // Error frames are exempt because their flag alone already lies above 1FFFFFFF.
    if (!error && (extended ? value > CAN_MAX_EXTENDED_ID : value > CAN_MAX_STANDARD_ID))
        fail(name, line,
             "identifier " + quoted(id) + " is above " + (extended ? "1FFFFFFF for a 29-bit" : "7FF for an 11-bit") +
                 " frame");
    // The flag is dropped from the identifier; from here on the status type alone marks the
    // message as an error frame.
    m.id = error ? value & can_error::class_mask : value;
    m.type = error ? CAN_TYPE_STATUS : extended ? CAN_TYPE_EXTENDED : 0;
    if (rest.starts_with('#')) fail(name, line, "CAN FD frame " + quoted(s) + ": the bus carries classic CAN only");
    if (rest.starts_with('R') || rest.starts_with('r')) {
        if (error) fail(name, line, "error frame " + quoted(s) + " cannot be a remote request");
        m.type |= CAN_TYPE_REMOTE;
        rest.remove_prefix(1);
        // No digit means length 0, which m already holds: the caller passes a freshly cleared
        // message.
        if (rest.empty()) return;
        // One digit at most, so both "R9" and "R10" are refused.
        if (rest.size() != 1 || rest[0] < '0' || rest[0] > '8')
            fail(name, line, "remote request " + quoted(s) + " must end in R or R and a length of 0 to 8");
        m.length = static_cast<std::uint8_t>(rest[0] - '0');
        return;
    }
    // Pairs of hex digits, optionally separated by single dots.
    std::size_t i = 0;
    while (i < rest.size()) {
        // A dot is skipped only after a byte and before more text. "01.02" reads 01, steps over
        // the dot and reads 02, while ".01", "01." and "01..02" leave a dot in a pair and are
        // refused.
        if (m.length > 0 && rest[i] == '.' && i + 1 < rest.size()) ++i;
        if (i + 1 >= rest.size() || hex_value(rest[i]) < 0 || hex_value(rest[i + 1]) < 0)
            fail(name, line, "data " + quoted(rest) + " must be pairs of hex digits");
        // Comes before the store, so a ninth pair cannot be written past the eight data bytes.
        if (m.length == 8) fail(name, line, "data " + quoted(rest) + " has more than 8 bytes");
        m.data[m.length++] = static_cast<std::uint8_t>(hex_value(rest[i]) << 4 | hex_value(rest[i + 1]));
        i += 2;
    }
}

// ---- ASC -------------------------------------------------------------------

// "12.345678": seconds and up to nine digits of fraction, rounded to
// microseconds.
bool parse_asc_time(std::string_view s, std::uint64_t& us) {
    // Without a dot, find gives npos and whole takes the entire field, so "12" is a valid time and
    // "12." is not.
    const std::size_t dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    std::uint64_t seconds = 0;
    if (!parse_decimal(whole, seconds)) return false;
    std::uint64_t micros = 0;
    if (dot != std::string_view::npos) {
        const std::string_view fraction = s.substr(dot + 1);
        if (fraction.empty() || fraction.size() > 9) return false;
        for (char c : fraction)
            if (!is_digit(c)) return false;
        // Missing digits count as zeros: "0.02" is read as 020000, or 20000 microseconds.
        for (std::size_t i = 0; i < 6; ++i)
            micros = micros * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
        // The seventh digit alone decides the rounding. "1.9999995" makes micros 1000000, and the
        // sum below carries it into the seconds, giving 2000000.
        if (fraction.size() > 6 && fraction[6] >= '5') ++micros;
    }
    us = seconds * 1'000'000 + micros;
    return true;
}

// Every field must match, case included, and none may be left over, so a line that only begins
// with these words is not taken for a header.
bool tokens_are(const Fields& tokens, std::initializer_list<std::string_view> words) {
    if (tokens.size() != words.size()) return false;
    std::size_t i = 0;
    for (std::string_view w : words)
        if (tokens[i++] != w) return false;
    return true;
}

// Folds ASCII letters only, whatever the locale. Serves both the Triggerblock lines and the file
// extensions.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A number in the trace's base: hex (1 to 8 digits) or decimal.
bool parse_in_base(std::string_view s, bool hex, std::uint32_t& out) {
    if (hex) return parse_hex(s, out);
    std::uint64_t v = 0;
    // Ten digits can exceed 32 bits, so the value is tested before it is narrowed: 4294967295
    // passes and 4294967296 does not.
    if (!parse_decimal(s, v, 10) || v > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// ---- Lines -------------------------------------------------------------------

// Where a trace's bytes come from: a file through the operating-system seam,
// or a stream.
class ByteSource {
public:
    // Virtual because a trace's state owns its source through a pointer to this base.
    virtual ~ByteSource() = default;
    // Up to size bytes; 0 at the end. Throws TraceError when reading fails.
    virtual std::size_t read(char* data, std::size_t size) = 0;
    // Back to the first byte; throws TraceError when it cannot.
    virtual void rewind() = 0;
};

class FileSource final : public ByteSource {
public:
    explicit FileSource(const std::filesystem::path& file) : name_(shown_name(file)) {
        // When this throws, the destructor does not run, so a descriptor that was never opened is
        // not closed.
        const os::Result opened = os::current().open_for_reading(file);
        if (!opened) throw TraceError("cannot open " + name_ + ": " + os::error_text(opened.error));
        d_ = static_cast<os::Descriptor>(opened.value);
    }
    ~FileSource() override { os::current().close(d_); }
    // A copy would close the same descriptor a second time.
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::size_t read(char* data, std::size_t size) override {
        for (;;) {
            const os::Result r = os::current().read(d_, data, size);
            if (r) return static_cast<std::size_t>(r.value);
            // EINTR means a signal interrupted the read before it gave anything, so the loop reads
            // again; other errors end the trace.
            if (r.error != EINTR) throw TraceError("cannot read " + name_ + ": " + os::error_text(r.error));
        }
    }
    void rewind() override {
        if (const os::Result r = os::current().rewind(d_); !r)
            throw TraceError("cannot read " + name_ + " again: " + os::error_text(r.error));
    }

private:
    std::string name_;
    os::Descriptor d_ = os::no_descriptor;
};

// Holds the stream by reference, so the stream must outlive the reader made on it.
class StreamSource final : public ByteSource {
public:
    StreamSource(std::istream& in, std::string name) : in_(in), name_(std::move(name)) {}
    std::size_t read(char* data, std::size_t size) override {
        in_.read(data, static_cast<std::streamsize>(size));
        // A short read at the end sets the stream's fail and end bits but not bad, so the end
        // passes this test and gcount gives the bytes that did arrive, 0 once none are left.
        if (in_.bad()) throw TraceError("cannot read " + name_);
        return static_cast<std::size_t>(in_.gcount());
    }
    void rewind() override {
        // Must come before seekg, which does nothing on a stream whose fail bit is still set from
        // reaching the end.
        in_.clear();
        in_.seekg(0);
        if (!in_) throw TraceError("cannot read " + name_ + " again");
    }

private:
    std::istream& in_;
    std::string name_;
};

// The lines of a trace, each without its line end (LF or CR LF) and the
// first without a UTF-8 byte order mark, from a buffer made once: a line
// longer than max_trace_line is an error, so memory stays bounded whatever
// the file holds.
class LineReader {
public:
    LineReader(ByteSource& source, std::string name)
        : source_(source), name_(std::move(name)), buffer_(std::make_unique<char[]>(buffer_size)) {}

    // The next line and its number; false at the end.
    bool next(std::string_view& line, std::size_t& number) {
        for (;;) {
            const char* begin = buffer_.get() + start_;
            const char* end = buffer_.get() + filled_;
            const char* newline = std::find(begin, end, '\n');
            // Text after the last newline counts as a line, but only once the source has ended;
            // before that it may be a part line.
            if (newline != end || (at_end_ && begin != end)) {
                const auto length = static_cast<std::size_t>(newline - begin);
                start_ += length + (newline != end ? 1 : 0);
                line = std::string_view(begin, length);
                // Removed before the length is tested, so a line of exactly max_trace_line bytes
                // passes with either line end.
                if (line.ends_with('\r')) line.remove_suffix(1);
                if (line.size() > max_trace_line) too_long();
                number = ++number_;
                if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
                return true;
            }
            if (at_end_) return false;
            // Also bounds what the refill keeps: at most 65537 of the 131074 bytes, so the read
            // below has room for at least 65537. It never asks for 0 bytes, whose answer would
            // look like the end.
            if (filled_ - start_ > max_trace_line + 1) too_long();  // a CR may end it
            // Keep the part line at the front and fill the rest.
            std::memmove(buffer_.get(), begin, filled_ - start_);
            filled_ -= start_;
            start_ = 0;
            const std::size_t n = source_.read(buffer_.get() + filled_, buffer_size - filled_);
            // The loop goes round once more, to hand out a last line without a newline or to
            // report the end.
            if (n == 0) at_end_ = true;
            filled_ += n;
        }
    }

    void rewind() {
        source_.rewind();
        // With the count at 0 the first line is number 1 again and loses its byte order mark
        // again.
        start_ = filled_ = number_ = 0;
        at_end_ = false;
    }

private:
    [[noreturn]] void too_long() const {
        // The line at fault has not been counted yet, hence one more than the last line given.
        fail(name_, number_ + 1, "line is longer than " + std::to_string(max_trace_line) + " bytes");
    }

    static constexpr std::size_t buffer_size = 2 * max_trace_line + 2;
    ByteSource& source_;
    std::string name_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;   // of the next line
    std::size_t filled_ = 0;
    std::size_t number_ = 0;  // of the last line given
    bool at_end_ = false;
};

// ---- The two formats, line by line ----------------------------------------

// A frame as a line gives it; the interface points into the line.
struct LineFrame {
    std::uint64_t time_us = 0;
    CanMessage message{};
    char direction = 0;
    std::string_view interface;
};

// A candump line: true and the frame, or false for an empty line.
bool parse_candump_line(std::string_view line, std::size_t number, const std::string& name, LineFrame& f) {
    const auto tokens = split(line);
    if (tokens.empty()) return false;
    check_field_count(tokens, name, number);
    // A fourth field, the direction, is optional; without it direction stays 0.
    if (tokens.size() < 3) fail(name, number, "expected (seconds.micros) interface id#data, got " + quoted(line));
    // Clears what an earlier line left. The data parser appends at message.length and relies on it
    // starting at 0.
    f = LineFrame{};
    if (!parse_candump_time(tokens[0], f.time_us))
        fail(name, number, "timestamp " + quoted(tokens[0]) + " must be (seconds.micros) with six digits of micros");
    f.interface = tokens[1];
    parse_candump_frame(tokens[2], f.message, name, number);
    if (tokens.size() > 4 || (tokens.size() == 4 && tokens[3] != "T" && tokens[3] != "R"))
        fail(name, number, "unexpected " + quoted(tokens[3]) + " after the frame: only a direction T or R may follow");
    if (tokens.size() == 4) f.direction = tokens[3][0];
    return true;
}

// The ASC reader's state: the base and the kind of timestamps its header
// says, and the time of the frame before.
struct AscState {
    // A trace without a base line is read as hex with absolute times.
    bool hex = true;
    bool relative = false;
    std::uint64_t previous_us = 0;

    // An ASC line: true and the frame, or false for a header, comment or
    // empty line.
    bool parse(std::string_view line, std::size_t number, const std::string& name, LineFrame& f) {
        const auto t = split(line);
        if (t.empty() || t[0].starts_with("//") || t[0] == "date") return false;
        if (t[0] == "base") {
            if (t.size() != 4 || (t[1] != "hex" && t[1] != "dec") || t[2] != "timestamps" ||
                (t[3] != "absolute" && t[3] != "relative"))
                fail(name, number, "expected base hex|dec timestamps absolute|relative, got " + quoted(line));
            // Applies to identifiers and data bytes from this line on. Times, channels and lengths
            // are decimal in either base.
            hex = t[1] == "hex";
            relative = t[3] == "relative";
            return false;
        }
        if (tokens_are(t, {"no", "internal", "events", "logged"}) || tokens_are(t, {"internal", "events", "logged"}))
            return false;
        if (t.size() >= 2 && t[0] == "Begin" && equals_ignoring_case(t[1], "Triggerblock")) return false;
        if (t.size() == 2 && t[0] == "End" && equals_ignoring_case(t[1], "Triggerblock")) return false;

        std::uint64_t time_us = 0;
        // Whatever is not a known header must start with a time, so an unknown header line is
        // refused and not skipped.
        if (!parse_asc_time(t[0], time_us))
            fail(name, number, "expected a header line or a timestamp in seconds, got " + quoted(line));
        // The line's own first field stands in the list, so any time matches. The line does not
        // reach stamp and so does not move a relative trace's clock.
        if (tokens_are(t, {t[0], "Start", "of", "measurement"})) return false;
        if (t.size() >= 2 && t[1] == "CANFD") fail(name, number, "CAN FD frame: the bus carries classic CAN only");
        // ASC keeps no class or data of an error frame; what tools write
        // after it (error codes, flags) is not carried, however long.
        const bool error = t.size() >= 3 && t[2] == "ErrorFrame";
        if (!error) check_field_count(t, name, number);
        // Five fields are the shortest frame, a remote request without a length such as "0.060000
        // 1 123 Rx r".
        if (t.size() < 5 && !error)
            fail(name, number, "expected time channel id Rx|Tx d|r length data, got " + quoted(line));

        f = LineFrame{};
        std::uint64_t channel = 0;
        // The bus's channels are not checked here: any number from 1 to 999 is accepted and kept
        // as text.
        if (!parse_decimal(t[1], channel, 3) || channel == 0)
            fail(name, number, "channel " + quoted(t[1]) + " must be a number from 1");
        f.interface = t[1];
        if (error) {
            // An error on the bus, as asc2log reads it.
            f.message.id = can_error::bus_error;
            f.message.type = CAN_TYPE_STATUS;
            // The data bytes stay zero from the clearing above, since the line gives none.
            f.message.length = can_error::length;
            f.time_us = stamp(time_us, name, number);
            return true;
        }

        std::string_view id = t[2];
        // The suffix cannot be mistaken for a digit, as x is none in either base: "1ABCDEF0x" is
        // 29-bit and "123" 11-bit.
        const bool extended = id.ends_with('x');
        if (extended) id.remove_suffix(1);
        std::uint32_t value = 0;
        // The limit depends on the suffix, so "800" in hex is refused while "800x" is a valid
        // 29-bit identifier. In decimal, "291" is identifier 0x123.
        if (!parse_in_base(id, hex, value) || value > (extended ? CAN_MAX_EXTENDED_ID : CAN_MAX_STANDARD_ID))
            fail(name, number,
                 "identifier " + quoted(t[2]) + " must be " + (hex ? "hex" : "decimal") + " up to " +
                     (hex ? (extended ? "1FFFFFFF with x (29-bit)" : "7FF (11-bit)")
                          : (extended ? "536870911 with x (29-bit)" : "2047 (11-bit)")));
        f.message.id = value;
        f.message.type = extended ? CAN_TYPE_EXTENDED : 0;

        if (t[3] != "Rx" && t[3] != "Tx") fail(name, number, "direction " + quoted(t[3]) + " must be Rx or Tx");
        // The first letter of Tx or Rx is the same T or R that candump uses.
        f.direction = t[3][0];

        // Index of the first field after the frame itself; 5 fits a remote request that gives no
        // length.
        std::size_t next = 5;
        if (t[4] == "r") {
            f.message.type |= CAN_TYPE_REMOTE;
            std::uint64_t length = 0;
            // The length is optional. A field that is not a single digit is left for the attribute
            // check below, which accepts "Length = 5" and refuses a stray "12".
            if (t.size() > 5 && parse_decimal(t[5], length, 1)) {
                if (length > 8) fail(name, number, "length " + quoted(t[5]) + " is above 8");
                f.message.length = static_cast<std::uint8_t>(length);
                next = 6;
            }
        } else if (t[4] == "d") {
            std::uint64_t length = 0;
            if (t.size() < 6 || !parse_decimal(t[5], length, 2) || length > 8)
                fail(name, number, "a data frame needs a length of 0 to 8 after d");
            // "d 4 DE AD BE EF" needs 6 + 4 = 10 fields; with fewer, the loop below would read
            // fields the line does not have.
            if (t.size() < 6 + length) fail(name, number, "expected " + std::to_string(length) + " data bytes");
            f.message.length = static_cast<std::uint8_t>(length);
            for (std::size_t i = 0; i < length; ++i) {
                const std::string_view byte = t[6 + i];
                std::uint32_t b = 0;
                // Hex bytes must have two digits, so the 0xFF limit can only be exceeded in
                // decimal, where 255 passes and 256 does not.
                if ((hex && byte.size() != 2) || !parse_in_base(byte, hex, b) || b > 0xFF)
                    fail(name, number, "data byte " + quoted(byte) + " must be " + (hex ? "two hex digits" : "0 to 255"));
                f.message.data[i] = static_cast<std::uint8_t>(b);
            }
            next = 6 + length;
        } else {
            fail(name, number, "frame kind " + quoted(t[4]) + " must be d (data) or r (remote request)");
        }
        // Attributes some tools append, as "Length = 231910 BitCount = 120".
        for (; next < t.size(); next += 3)
            if (next + 2 >= t.size() || t[next + 1] != "=")
                fail(name, number, "unexpected " + quoted(t[next]) + " after the frame");

        // Done last, so only a fully accepted frame moves the time that the next relative one
        // counts from.
        f.time_us = stamp(time_us, name, number);
        return true;
    }

    // The frame's time: as written, or with timestamps relative the time
    // before it plus the one written, which must stay a time a trace can
    // hold.
    std::uint64_t stamp(std::uint64_t time_us, const std::string& name, std::size_t number) {
        if (relative) {
            // Compared by subtraction before adding, so the sum never passes the limit. With
            // 1000000 before, a written 500000 becomes 1500000.
            if (time_us > max_trace_time_us - previous_us)
                fail(name, number, "timestamp is out of range: the relative times add up to more than " +
                                       std::to_string(max_trace_time_us / 1'000'000) + ".999999 s");
            time_us += previous_us;
        }
        // Kept in absolute mode too, so a later switch to relative times counts from the last
        // frame.
        previous_us = time_us;
        return time_us;
    }
};

}  // namespace

Format format_of(const std::filesystem::path& file) {
    // Only the last extension counts, so "a.log.asc" is ASC. A file named just ".log" has no
    // extension and is refused.
    const std::string ext = file.extension().string();
    if (equals_ignoring_case(ext, ".log")) return Format::candump;
    if (equals_ignoring_case(ext, ".asc")) return Format::asc;
    throw TraceError(shown_name(file) + ": unknown trace format: name a candump log .log or an ASC trace .asc");
}

// ---- TraceReader -------------------------------------------------------------

struct TraceReader::State {
    State(std::unique_ptr<ByteSource> s, std::string n, Format f)
        : name(std::move(n)), source(std::move(s)), lines(*source, name), format(f) {}

    // The next frame of the trace, or false at its end.
    bool next(LineFrame& frame, std::size_t& number) {
        std::string_view line;
        while (lines.next(line, number)) {
            // Lines that hold no frame are passed over but still counted, so number is the frame's
            // true line in the file.
            const bool is_frame = format == Format::candump ? parse_candump_line(line, number, name, frame)
                                                            : asc.parse(line, number, name, frame);
            if (is_frame) return true;
        }
        return false;
    }

    std::string name;
    // Must stay declared before lines, which is built from *source and keeps a reference to it.
    // Being on the heap, the source does not move when a TraceReader does.
    std::unique_ptr<ByteSource> source;
    LineReader lines;
    Format format;
    AscState asc;
};

// The format is settled first, so a file with an unknown extension is refused without being
// opened.
TraceReader::TraceReader(const std::filesystem::path& file)
    : TraceReader(file, format_of(file)) {}

TraceReader::TraceReader(const std::filesystem::path& file, Format format)
    : state_(std::make_unique<State>(std::make_unique<FileSource>(file), shown_name(file), format)) {}

TraceReader::TraceReader(std::istream& in, std::string name, Format format)
    : state_(std::make_unique<State>(std::make_unique<StreamSource>(in, name), name, format)) {}

// These three are defined here, where State is complete, as its unique_ptr requires. A reader
// moved from has no state and may only be assigned to or destroyed.
TraceReader::~TraceReader() = default;
TraceReader::TraceReader(TraceReader&&) noexcept = default;
TraceReader& TraceReader::operator=(TraceReader&&) noexcept = default;

const std::string& TraceReader::name() const { return state_->name; }

bool TraceReader::next(TraceFrame& frame) {
    LineFrame f;
    std::size_t number = 0;
    if (!state_->next(f, number)) return false;
    frame.time_us = f.time_us;
    frame.message = f.message;
    frame.direction = f.direction;
    // Copied because the view points into the line buffer. Assigning reuses the string's memory
    // when one frame object serves many calls.
    frame.interface.assign(f.interface);
    frame.line = number;
    return true;
}

// At the end time_us and message keep their old values, but line may have moved on to a trailing
// line without a frame.
bool TraceReader::next(std::uint64_t& time_us, CanMessage& message, std::size_t& line) {
    LineFrame f;
    if (!state_->next(f, line)) return false;
    time_us = f.time_us;
    message = f.message;
    return true;
}

void TraceReader::rewind() {
    state_->lines.rewind();
    // Relative times must count from 0 again, and the base must be the default until the header is
    // read anew.
    state_->asc = AscState{};
}

std::vector<TraceFrame> read_candump(std::istream& in, const std::string& name) {
    TraceReader reader(in, name, Format::candump);
    std::vector<TraceFrame> frames;
    // A malformed line throws out of the loop, so the caller gets the whole trace or nothing.
    for (TraceFrame f; reader.next(f);) frames.push_back(f);
    return frames;
}

std::vector<TraceFrame> read_asc(std::istream& in, const std::string& name) {
    TraceReader reader(in, name, Format::asc);
    std::vector<TraceFrame> frames;
    for (TraceFrame f; reader.next(f);) frames.push_back(f);
    return frames;
}

std::vector<TraceFrame> read_trace(const std::filesystem::path& file) {
    TraceReader reader(file);
    std::vector<TraceFrame> frames;
    for (TraceFrame f; reader.next(f);) frames.push_back(f);
    return frames;
}

// ---- ReplaySchedule ------------------------------------------------------------

ReplaySchedule::ReplaySchedule(const std::filesystem::path& file, std::optional<std::uint64_t> start_us)
    : reader_(check_regular(file)) {
    // First the whole file is checked, and counted; then it is played from
    // the start, a frame at a time.
    std::uint64_t previous = 0;
    std::size_t previous_line = 0;
    std::uint64_t time = 0;
    CanMessage message{};
    std::size_t line = 0;
    bool first = true;
    while (reader_.next(time, message, line)) {
        if (first) {
            // The first frame fixes the start unless the caller gave one. In a trace without
            // frames start_ stays 0 and there is nothing to play.
            start_ = start_us.value_or(time);
            first = false;
        } else if (time < previous) {
            fail(reader_.name(), line, "timestamp is earlier than the one on line " + std::to_string(previous_line));
        }
        previous = time;
        previous_line = line;
        // With a start of 5 s, frames at 4, 5 and 6 s count as one before the start and two to
        // play. Equal times are allowed, so frames of one instant keep their file order.
        if (time < start_) ++before_start_;
        else ++size_;
    }
    reader_.rewind();
    // Loads the first frame to play, since play_until looks at the pending frame before it reads
    // another.
    advance();
}

// Runs before the reader is made, so a pipe is refused without being opened. When no identity is
// found the path goes through, and opening it reports the error.
std::filesystem::path ReplaySchedule::check_regular(const std::filesystem::path& file) {
    const auto id = os::current().identity(file);
    if (id && !id->regular)
        throw TraceError(shown_name(file) + ": a replay file must be a regular file, which it reads twice: to check it "
                                         "before the run, and to play it");
    return file;
}

void ReplaySchedule::advance() {
    std::uint64_t time = 0;
    std::size_t line = 0;
    while (reader_.next(time, pending_.message, line)) {
        // Also keeps the subtraction below from wrapping. With a start of 1000000000000000, a
        // frame at 1000000000020000 is due at 20000.
        if (time < start_) continue;
        pending_.time_us = time - start_;
        has_pending_ = true;
        return;
    }
    // The trace is used up. pending_ may still hold old values, so this flag alone tells whether
    // it counts.
    has_pending_ = false;
}

}  // namespace tarn::buslog
