// Strict readers of candump logs and ASC traces, and the replay schedule.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <string_view>

#include "tarn/buslog.h"
#include "tarn/can.h"

namespace tarn::buslog {

namespace {

constexpr std::uint32_t error_frame_flag = 0x20000000;  // candump's mark of an error frame

[[noreturn]] void fail(const std::string& name, std::size_t line, const std::string& what) {
    throw TraceError(name + ":" + std::to_string(line) + ": " + what);
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Unsigned decimal of 1 to max_digits digits; false for anything else.
bool parse_decimal(std::string_view s, std::uint64_t& out, std::size_t max_digits = 12) {
    if (s.empty() || s.size() > max_digits) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// Hex of 1 to 8 digits; false for anything else.
bool parse_hex(std::string_view s, std::uint32_t& out) {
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

std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t begin = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > begin) tokens.push_back(line.substr(begin, i - begin));
    }
    return tokens;
}

// Calls each(line_number, text) for every line, without its line end (LF or
// CR LF) and without a UTF-8 byte order mark at the start of the file.
template <class Each>
void for_each_line(std::istream& in, const std::string& name, Each&& each) {
    std::string text;
    std::size_t number = 0;
    while (std::getline(in, text)) {
        ++number;
        std::string_view line(text);
        if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        if (line.ends_with('\r')) line.remove_suffix(1);
        each(number, line);
    }
    if (in.bad()) throw TraceError("cannot read " + name);
}

// ---- candump ---------------------------------------------------------------

// "(1000000000.020000)": seconds and exactly six digits of microseconds.
bool parse_candump_time(std::string_view s, std::uint64_t& us) {
    if (s.size() < 10 || s.front() != '(' || s.back() != ')') return false;
    s = s.substr(1, s.size() - 2);
    const std::size_t dot = s.find('.');
    std::uint64_t seconds = 0;
    std::uint64_t micros = 0;
    if (dot == std::string_view::npos || s.size() - dot - 1 != 6) return false;
    if (!parse_decimal(s.substr(0, dot), seconds) || !parse_decimal(s.substr(dot + 1), micros, 6)) return false;
    us = seconds * 1'000'000 + micros;
    return true;
}

// "123#DEADBEEF", "1ABCDEF0#01.02", "123#R", "123#R4".
void parse_candump_frame(std::string_view s, CanMessage& m, const std::string& name, std::size_t line) {
    const std::size_t hash = s.find('#');
    if (hash == std::string_view::npos) fail(name, line, "frame " + quoted(s) + " has no '#'");
    const std::string_view id = s.substr(0, hash);
    std::string_view rest = s.substr(hash + 1);
    std::uint32_t value = 0;
    if ((id.size() != 3 && id.size() != 8) || !parse_hex(id, value))
        fail(name, line, "identifier " + quoted(id) + " must have 3 hex digits (11-bit) or 8 (29-bit)");
    const bool extended = id.size() == 8;
    if (extended && (value & ~CAN_MAX_EXTENDED_ID) == error_frame_flag)
        fail(name, line, "error frame " + quoted(s) + ": the bus carries data and remote frames only");
    if (extended ? value > CAN_MAX_EXTENDED_ID : value > CAN_MAX_STANDARD_ID)
        fail(name, line,
             "identifier " + quoted(id) + " is above " + (extended ? "1FFFFFFF for a 29-bit" : "7FF for an 11-bit") +
                 " frame");
    m.id = value;
    m.type = extended ? CAN_TYPE_EXTENDED : 0;
    if (rest.starts_with('#')) fail(name, line, "CAN FD frame " + quoted(s) + ": the bus carries classic CAN only");
    if (rest.starts_with('R') || rest.starts_with('r')) {
        m.type |= CAN_TYPE_REMOTE;
        rest.remove_prefix(1);
        if (rest.empty()) return;
        if (rest.size() != 1 || rest[0] < '0' || rest[0] > '8')
            fail(name, line, "remote request " + quoted(s) + " must end in R or R and a length of 0 to 8");
        m.length = static_cast<std::uint8_t>(rest[0] - '0');
        return;
    }
    // Pairs of hex digits, optionally separated by single dots.
    std::size_t i = 0;
    while (i < rest.size()) {
        if (m.length > 0 && rest[i] == '.' && i + 1 < rest.size()) ++i;
        if (i + 1 >= rest.size() || hex_value(rest[i]) < 0 || hex_value(rest[i + 1]) < 0)
            fail(name, line, "data " + quoted(rest) + " must be pairs of hex digits");
        if (m.length == 8) fail(name, line, "data " + quoted(rest) + " has more than 8 bytes");
        m.data[m.length++] = static_cast<std::uint8_t>(hex_value(rest[i]) << 4 | hex_value(rest[i + 1]));
        i += 2;
    }
}

// ---- ASC -------------------------------------------------------------------

// "12.345678": seconds and up to nine digits of fraction, rounded to
// microseconds.
bool parse_asc_time(std::string_view s, std::uint64_t& us) {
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
        for (std::size_t i = 0; i < 6; ++i)
            micros = micros * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
        if (fraction.size() > 6 && fraction[6] >= '5') ++micros;
    }
    us = seconds * 1'000'000 + micros;
    return true;
}

bool tokens_are(const std::vector<std::string_view>& tokens, std::initializer_list<std::string_view> words) {
    if (tokens.size() != words.size()) return false;
    std::size_t i = 0;
    for (std::string_view w : words)
        if (tokens[i++] != w) return false;
    return true;
}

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
    if (!parse_decimal(s, v, 10) || v > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

Format format_of(const std::filesystem::path& file) {
    const std::string ext = file.extension().string();
    if (equals_ignoring_case(ext, ".log")) return Format::candump;
    if (equals_ignoring_case(ext, ".asc")) return Format::asc;
    throw TraceError(file.string() + ": unknown trace format: name a candump log .log or an ASC trace .asc");
}

std::vector<TraceFrame> read_candump(std::istream& in, const std::string& name) {
    std::vector<TraceFrame> frames;
    for_each_line(in, name, [&](std::size_t number, std::string_view line) {
        const auto tokens = split(line);
        if (tokens.empty()) return;
        if (tokens.size() < 3)
            fail(name, number, "expected (seconds.micros) interface id#data, got " + quoted(line));
        TraceFrame f;
        f.line = number;
        if (!parse_candump_time(tokens[0], f.time_us))
            fail(name, number, "timestamp " + quoted(tokens[0]) + " must be (seconds.micros) with six digits of micros");
        f.interface = std::string(tokens[1]);
        parse_candump_frame(tokens[2], f.message, name, number);
        if (tokens.size() > 4 || (tokens.size() == 4 && tokens[3] != "T" && tokens[3] != "R"))
            fail(name, number, "unexpected " + quoted(tokens[3]) + " after the frame: only a direction T or R may follow");
        if (tokens.size() == 4) f.direction = tokens[3][0];
        frames.push_back(std::move(f));
    });
    return frames;
}

std::vector<TraceFrame> read_asc(std::istream& in, const std::string& name) {
    std::vector<TraceFrame> frames;
    bool hex = true;
    bool relative = false;
    std::uint64_t previous_us = 0;
    for_each_line(in, name, [&](std::size_t number, std::string_view line) {
        const auto t = split(line);
        if (t.empty() || t[0].starts_with("//") || t[0] == "date") return;
        if (t[0] == "base") {
            if (t.size() != 4 || (t[1] != "hex" && t[1] != "dec") || t[2] != "timestamps" ||
                (t[3] != "absolute" && t[3] != "relative"))
                fail(name, number, "expected base hex|dec timestamps absolute|relative, got " + quoted(line));
            hex = t[1] == "hex";
            relative = t[3] == "relative";
            return;
        }
        if (tokens_are(t, {"no", "internal", "events", "logged"}) || tokens_are(t, {"internal", "events", "logged"})) return;
        if (t.size() >= 2 && t[0] == "Begin" && equals_ignoring_case(t[1], "Triggerblock")) return;
        if (t.size() == 2 && t[0] == "End" && equals_ignoring_case(t[1], "Triggerblock")) return;

        std::uint64_t time_us = 0;
        if (!parse_asc_time(t[0], time_us))
            fail(name, number, "expected a header line or a timestamp in seconds, got " + quoted(line));
        if (tokens_are(t, {t[0], "Start", "of", "measurement"})) return;
        if (t.size() >= 2 && t[1] == "CANFD") fail(name, number, "CAN FD frame: the bus carries classic CAN only");
        if (t.size() >= 3 && t[2] == "ErrorFrame")
            fail(name, number, "error frame: the bus carries data and remote frames only");
        if (t.size() < 5)
            fail(name, number, "expected time channel id Rx|Tx d|r length data, got " + quoted(line));

        TraceFrame f;
        f.line = number;
        std::uint64_t channel = 0;
        if (!parse_decimal(t[1], channel, 3) || channel == 0)
            fail(name, number, "channel " + quoted(t[1]) + " must be a number from 1");
        f.interface = std::string(t[1]);

        std::string_view id = t[2];
        const bool extended = id.ends_with('x');
        if (extended) id.remove_suffix(1);
        std::uint32_t value = 0;
        if (!parse_in_base(id, hex, value) || value > (extended ? CAN_MAX_EXTENDED_ID : CAN_MAX_STANDARD_ID))
            fail(name, number,
                 "identifier " + quoted(t[2]) + " must be " + (hex ? "hex" : "decimal") + " up to " +
                     (extended ? "1FFFFFFF with x (29-bit)" : "7FF (11-bit)"));
        f.message.id = value;
        f.message.type = extended ? CAN_TYPE_EXTENDED : 0;

        if (t[3] != "Rx" && t[3] != "Tx") fail(name, number, "direction " + quoted(t[3]) + " must be Rx or Tx");
        f.direction = t[3][0];

        std::size_t next = 5;
        if (t[4] == "r") {
            f.message.type |= CAN_TYPE_REMOTE;
            std::uint64_t length = 0;
            if (t.size() > 5 && parse_decimal(t[5], length, 1)) {
                if (length > 8) fail(name, number, "length " + quoted(t[5]) + " is above 8");
                f.message.length = static_cast<std::uint8_t>(length);
                next = 6;
            }
        } else if (t[4] == "d") {
            std::uint64_t length = 0;
            if (t.size() < 6 || !parse_decimal(t[5], length, 2) || length > 8)
                fail(name, number, "a data frame needs a length of 0 to 8 after d");
            if (t.size() < 6 + length) fail(name, number, "expected " + std::to_string(length) + " data bytes");
            f.message.length = static_cast<std::uint8_t>(length);
            for (std::size_t i = 0; i < length; ++i) {
                const std::string_view byte = t[6 + i];
                std::uint32_t b = 0;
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

        if (relative) time_us += previous_us;
        previous_us = time_us;
        f.time_us = time_us;
        frames.push_back(std::move(f));
    });
    return frames;
}

std::vector<TraceFrame> read_trace(const std::filesystem::path& file) {
    const Format format = format_of(file);
    const std::string name = file.string();
    std::ifstream in(file, std::ios::binary);
    if (!in) throw TraceError("cannot open " + name + ": " + std::strerror(errno));
    return format == Format::candump ? read_candump(in, name) : read_asc(in, name);
}

ReplaySchedule::ReplaySchedule(const std::filesystem::path& file, std::optional<std::uint64_t> start_us) {
    const std::vector<TraceFrame> frames = read_trace(file);
    for (std::size_t i = 1; i < frames.size(); ++i)
        if (frames[i].time_us < frames[i - 1].time_us)
            fail(file.string(), frames[i].line,
                 "timestamp is earlier than the one on line " + std::to_string(frames[i - 1].line));
    if (frames.empty()) return;
    const std::uint64_t start = start_us.value_or(frames.front().time_us);
    frames_.reserve(frames.size());
    for (const TraceFrame& f : frames) {
        if (f.time_us < start) ++before_start_;
        else frames_.push_back({f.time_us - start, f.message});
    }
}

}  // namespace tarn::buslog
