// Trace files: what the writer writes, what the strict readers take and
// refuse, and the replay schedule.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "files.h"
#include "scratch.h"
#include "tarn/buslog.h"
#include "tarn/can_adapter.h"

namespace {

using tarn::buslog::TraceError;
using tarn::buslog::Format;
using tarn::buslog::TraceFrame;
using tarn::buslog::BusLogWriter;

// The length is given apart from the data because a remote request has a length but no bytes. Data
// bytes not listed stay zero; the list may hold at most eight.
CanMessage message(std::uint32_t id, std::uint8_t type, std::uint8_t length,
                   std::initializer_list<std::uint8_t> data = {}) {
    CanMessage m{id, type, length, {}, {}};
    std::size_t i = 0;
    for (std::uint8_t b : data) m.data[i++] = b;
    return m;
}

// Takes in the bytes past the length and the trailing ones, so a reader that left anything there
// would fail the round trips.
bool same(const CanMessage& a, const CanMessage& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// time_us counts from the start of the run; the writer adds its base where the format needs an
// absolute time.
struct Sent {
    std::int32_t channel;
    CanMessage frame;
    std::uint64_t time_us;
};

// One frame of each kind the bus carries, as receivers get it.
const Sent every_kind[] = {
    {81, message(0x123, 0, 4, {0xDE, 0xAD, 0xBE, 0xEF}), 0},
    {82, message(0x1ABCDEF0, CAN_TYPE_EXTENDED, 8, {1, 2, 3, 4, 5, 6, 7, 8}), 20000},
    {81, message(0x7FF, 0, 0), 40000},
    {81, message(0x000, 0, 8, {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0}), 40000},
    {83, message(0x123, CAN_TYPE_REMOTE, 0), 60000},
    {83, message(0x001, CAN_TYPE_REMOTE, 3), 80000},
    {88, message(0x00000005, CAN_TYPE_EXTENDED | CAN_TYPE_REMOTE, 8), 1'234'560'000},
    {88, message(0x1FFFFFFF, CAN_TYPE_EXTENDED | CAN_TYPE_REMOTE, 0), 98'765'432'109'876},
};

// Closing comes before reading because the writer holds lines back in a buffer. The returned text
// is the complete file, so the tests can compare it byte for byte.
std::string write_trace(const std::string& name, Format format, std::uint64_t base_us) {
    const auto path = scratch::file(name);
    BusLogWriter writer(path, format, base_us);
    for (const Sent& s : every_kind) writer.write(s.channel, s.frame, s.time_us);
    writer.close();
    return files::read(path);
}

// Times are the base plus the frame's time: 98765432.109876 s on a base of 1000000000 s gives
// 1098765432.109876. The number of identifier digits carries the frame kind, 3 for 11-bit and 8
// for 29-bit, so leading zeros must stay. A remote request of length 0 is a bare R; other lengths
// follow it, as in R3.
TEST(BusLogWriter, WritesCandumpLinesOnTheBase) {
    EXPECT_EQ(write_trace("run.log", Format::candump, tarn::buslog::default_base_us),
              "(1000000000.000000) ch81 123#DEADBEEF T\n"
              "(1000000000.020000) ch82 1ABCDEF0#0102030405060708 T\n"
              "(1000000000.040000) ch81 7FF# T\n"
              "(1000000000.040000) ch81 000#FF00FF00FF00FF00 T\n"
              "(1000000000.060000) ch83 123#R T\n"
              "(1000000000.080000) ch83 001#R3 T\n"
              "(1000001234.560000) ch88 00000005#R8 T\n"
              "(1098765432.109876) ch88 1FFFFFFF#R T\n");
    // The second line shows the base's microseconds being added too: .123456 + .020000 = .143456.
    const std::string later = write_trace("later.log", Format::candump, 1'700'000'000'123'456);
    EXPECT_TRUE(later.starts_with("(1700000000.123456) ch81 123#DEADBEEF T\n(1700000000.143456) ")) << later;
}

// Here the base appears only in the date line and the frame times count from zero. Identifiers
// lose their leading zeros, so the x suffix is what marks 5x as a 29-bit one. A time wider than
// its column, such as 98765432.109876, pushes the rest of the line right and is not cut.
TEST(BusLogWriter, WritesAscInLog2ascsLayout) {
    EXPECT_EQ(write_trace("run.asc", Format::asc, tarn::buslog::default_base_us),
              "date Sun Sep  9 01:46:40 2001\n"
              "base hex  timestamps absolute\n"
              "no internal events logged\n"
              "   0.000000 1  123             Tx   d 4 DE AD BE EF\n"
              "   0.020000 2  1ABCDEF0x       Tx   d 8 01 02 03 04 05 06 07 08\n"
              "   0.040000 1  7FF             Tx   d 0\n"
              "   0.040000 1  0               Tx   d 8 FF 00 FF 00 FF 00 FF 00\n"
              "   0.060000 3  123             Tx   r 0\n"
              "   0.080000 3  1               Tx   r 3\n"
              "1234.560000 8  5x              Tx   r 8\n"
              "98765432.109876 8  1FFFFFFFx       Tx   r 0\n");
    // The base is one microsecond before midnight on a leap day. The date keeps whole seconds and
    // drops the rest; rounding would show 1 March.
    const std::string dated = write_trace("dated.asc", Format::asc, 1'709'251'199'999'999);
    EXPECT_TRUE(dated.starts_with("date Thu Feb 29 23:59:59 2024\n")) << dated;
}

// Error frames as the stand-in's observer hands them over: status records.
const Sent error_frames[] = {
    {81, message(tarn::can_error::bus_off, CAN_TYPE_STATUS, 8), 20000},
    {83, message(0x220, CAN_TYPE_STATUS, 8, {0, 0, 0, 0, 0, 0, 0x80, 0}), 40000},
    {85, message(tarn::can_error::bus_error, CAN_TYPE_STATUS, 8), 60000},
    {82, message(0x1FFFFFFF, CAN_TYPE_STATUS, 2, {0xAB, 0xCD}), 80000},
};

// In the candump log an error frame's class is written with 0x20000000 added, so 0x220 becomes
// 20000220, and the line has no direction. The last record has length 2 and shows two data bytes
// only. ASC keeps just the time and the channel, so four different records give lines of the same
// form.
TEST(BusLogWriter, WritesErrorFramesInCandumpsNotationAndAsAscErrorFrames) {
    const auto log = scratch::file("errors.log");
    const auto asc = scratch::file("errors.asc");
    for (const auto& [path, format] : {std::pair{log, Format::candump}, std::pair{asc, Format::asc}}) {
        BusLogWriter writer(path, format);
        for (const Sent& s : error_frames) writer.write(s.channel, s.frame, s.time_us);
        writer.close();
    }
    EXPECT_EQ(files::read(log),
              "(1000000000.020000) ch81 20000040#0000000000000000\n"
              "(1000000000.040000) ch83 20000220#0000000000008000\n"
              "(1000000000.060000) ch85 20000080#0000000000000000\n"
              "(1000000000.080000) ch82 3FFFFFFF#ABCD\n");
    EXPECT_EQ(files::read(asc),
              "date Sun Sep  9 01:46:40 2001\n"
              "base hex  timestamps absolute\n"
              "no internal events logged\n"
              "   0.020000 1  ErrorFrame\n"
              "   0.040000 3  ErrorFrame\n"
              "   0.060000 5  ErrorFrame\n"
              "   0.080000 2  ErrorFrame\n");
}

// Lines go to the file whole, a buffer at a time: while the writer writes,
// the file holds complete lines only, and a writer destroyed without close()
// still leaves every line.
TEST(BusLogWriter, LeavesCompleteLinesOnlyAndLosesNoneWhenDestroyed) {
    for (Format format : {Format::candump, Format::asc}) {
        const auto path = scratch::file(format == Format::asc ? "many.asc" : "many.log");
        constexpr int frames = 20000;  // many buffers' worth
        std::string complete;
        {
            // No close() here: the end of this block destroys the writer, which must then write
            // out what it still holds.
            BusLogWriter writer(path, format);
            for (int i = 0; i < frames; ++i) {
                const Sent& s = every_kind[static_cast<std::size_t>(i) % std::size(every_kind)];
                // Three frames share each time, so the times never go back.
                writer.write(s.channel, s.frame, static_cast<std::uint64_t>(i / 3) * 20000);
                // The file is read back only at each 997th frame, as reading it after each one
                // would be slow. 997 is not a multiple of 8, so the samples fall on different
                // kinds of frame.
                if (i % 997 != 0) continue;
                const std::string so_far = files::read(path);
                // Nothing may have reached the file yet, and an empty string has no last character
                // to check.
                if (!so_far.empty()) {
                    ASSERT_EQ(so_far.back(), '\n') << path << " after frame " << i;
                }
                // Keeps the longest text seen while the writer was open, for the prefix check
                // below.
                if (so_far.size() > complete.size()) complete = so_far;
            }
        }
        // More than 64 KiB must have reached the file before the writer was destroyed; otherwise
        // the check for whole lines would have had little or nothing to look at.
        EXPECT_GT(complete.size(), std::size_t{1} << 16) << path;
        const std::string text = files::read(path);
        // What was in the file during the run must still be its beginning, so later writes only
        // append.
        EXPECT_TRUE(text.starts_with(complete)) << path;
        EXPECT_EQ(tarn::buslog::read_trace(path).size(), static_cast<std::size_t>(frames)) << path;
    }
}

// The parent directory does not exist, so the constructor itself must throw, with the path in its
// message, before any frame is written.
TEST(BusLogWriter, RefusesAFileItCannotCreate) {
    const auto dir = scratch::file("missing") / "run.log";
    try {
        BusLogWriter writer(dir, Format::candump);
        FAIL() << "created a file in a missing directory";
    } catch (const TraceError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot create " + dir.string()), std::string::npos) << e.what();
    }
}

TEST(TraceReaders, ReadBackEveryKindOfFrameBothFormats) {
    for (Format format : {Format::candump, Format::asc}) {
        const bool asc = format == Format::asc;
        const auto path = scratch::file(asc ? "kinds.asc" : "kinds.log");
        {
            BusLogWriter writer(path, format);
            for (const Sent& s : every_kind) writer.write(s.channel, s.frame, s.time_us);
            writer.close();
        }
        const std::vector<TraceFrame> frames = tarn::buslog::read_trace(path);
        ASSERT_EQ(frames.size(), std::size(every_kind));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Sent& s = every_kind[i];
            EXPECT_TRUE(same(frames[i].message, s.frame)) << path << " frame " << i;
            // ASC times count from zero, while candump times are absolute and include the default
            // base.
            EXPECT_EQ(frames[i].time_us, asc ? s.time_us : tarn::buslog::default_base_us + s.time_us) << i;
            EXPECT_EQ(frames[i].direction, 'T');
            EXPECT_EQ(frames[i].interface,
                      asc ? std::to_string(s.channel - 80) : "ch" + std::to_string(s.channel));
            EXPECT_EQ(frames[i].line, i + (asc ? 4 : 1));
        }
    }
}

// Reads from memory; the name is only what error messages put before the line number.
std::vector<TraceFrame> candump(const std::string& text) {
    std::istringstream in(text);
    return tarn::buslog::read_candump(in, "in.log");
}
std::vector<TraceFrame> asc(const std::string& text) {
    std::istringstream in(text);
    return tarn::buslog::read_asc(in, "in.asc");
}

// Covers the input forms our own writer does not produce: a byte order mark, CR LF line ends,
// blank lines, tabs and runs of spaces, dots between data bytes, identifiers in mixed case and a
// lower-case r.
TEST(TraceReaders, CandumpTakesWhatCanUtilsWrites) {
    const auto frames = candump(
        "\xEF\xBB\xBF(1436509052.249713) can0 0aB#11.22.33\r\n"
        "\n"
        "(0.000001)\tvcan1   12345678#R\n"
        "(12.000000) can0 123#r5 R\n");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].time_us, 1436509052249713u);
    EXPECT_EQ(frames[0].interface, "can0");
    EXPECT_TRUE(same(frames[0].message, message(0x0AB, 0, 3, {0x11, 0x22, 0x33})));
    // A line without T or R leaves the direction at 0.
    EXPECT_EQ(frames[0].direction, 0);
    EXPECT_EQ(frames[1].line, 3u);
    EXPECT_EQ(frames[1].interface, "vcan1");
    EXPECT_TRUE(same(frames[1].message, message(0x12345678, CAN_TYPE_EXTENDED | CAN_TYPE_REMOTE, 0)));
    EXPECT_TRUE(same(frames[2].message, message(0x123, CAN_TYPE_REMOTE, 5)));
    EXPECT_EQ(frames[2].direction, 'R');
}

TEST(TraceReaders, AMalformedLineIsAnErrorNamingTheFileAndTheLine) {
    struct Case {
        const char* line;
        const char* error;
    };
    // Each error is a part of the expected message. 60000004 is refused because, even without the
    // error flag 0x20000000, 0x40000004 is left, which is above 1FFFFFFF. Dots may only stand
    // between two whole bytes, so "11.", "11..22" and ".11" all fail.
    const Case candump_cases[] = {
        {"(1.5) ch81 123#00", "timestamp \"(1.5)\" must be (seconds.micros)"},
        {"(1.0000001) ch81 123#00", "six digits"},
        {"1.000000 ch81 123#00", "timestamp"},
        {"(1.000000) ch81", "expected (seconds.micros) interface id#data"},
        {"(1.000000) ch81 12#00", "identifier \"12\" must have 3 hex digits (11-bit) or 8 (29-bit)"},
        {"(1.000000) ch81 1234#00", "3 hex digits"},
        {"(1.000000) ch81 12G#00", "3 hex digits"},
        {"(1.000000) ch81 800#00", "above 7FF"},
        {"(1.000000) ch81 4FFFFFFF#00", "above 1FFFFFFF"},
        {"(1.000000) ch81 20000004#R", "error frame \"20000004#R\" cannot be a remote request"},
        {"(1.000000) ch81 60000004#0000000000000000", "above 1FFFFFFF"},
        {"(1.000000) ch81 123", "has no '#'"},
        {"(1.000000) ch81 123##1001122", "CAN FD frame"},
        {"(1.000000) ch81 123#R9", "R and a length of 0 to 8"},
        {"(1.000000) ch81 123#R12", "R and a length"},
        {"(1.000000) ch81 123#1", "pairs of hex digits"},
        {"(1.000000) ch81 123#11.", "pairs of hex digits"},
        {"(1.000000) ch81 123#11..22", "pairs of hex digits"},
        {"(1.000000) ch81 123#.11", "pairs of hex digits"},
        {"(1.000000) ch81 123#1122_9", "pairs of hex digits"},
        {"(1.000000) ch81 123#112233445566778899", "more than 8 bytes"},
        {"(1.000000) ch81 123#11 X", "only a direction T or R"},
        {"(1.000000) ch81 123#11 T more", "only a direction"},
    };
    for (const Case& c : candump_cases) {
        try {
            candump(std::string("(1.000000) ch81 123#00\n") + c.line + "\n(2.000000) ch81 123#00\n");
            ADD_FAILURE() << "took " << c.line;
        } catch (const TraceError& e) {
            // rfind with position 0 can only match at the start, so this checks that the message
            // begins with the file and line.
            EXPECT_EQ(std::string(e.what()).rfind("in.log:2: ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // The limits follow the format's own fields: channels count from 1, the data bytes must match
    // the stated length exactly, and a leftover number after them is an error. A CAN FD line gets
    // a message of its own.
    const Case asc_cases[] = {
        {"0.1 1 123 Rx d 1", "expected 1 data bytes"},
        {"0.1 1 123 Rx d 9 01 02 03 04 05 06 07 08 09", "length of 0 to 8"},
        {"0.1 1 123 Rx d 1 1", "two hex digits"},
        {"0.1 1 123 Rx d 1 0x1", "two hex digits"},
        {"0.1 1 123 Rx d 1 11 22", "unexpected \"22\" after the frame"},
        {"0.1 1 123 Rx r 9", "length \"9\" is above 8"},
        {"0.1 1 123 Rx x 1 11", "must be d (data) or r (remote request)"},
        {"0.1 1 123 Xx d 1 11", "direction \"Xx\" must be Rx or Tx"},
        {"0.1 0 123 Rx d 1 11", "channel \"0\""},
        {"0.1 A 123 Rx d 1 11", "channel \"A\""},
        {"0.1 1 800 Rx d 1 11", "up to 7FF (11-bit)"},
        {"0.1 1 20000000x Rx d 1 11", "up to 1FFFFFFF"},
        {"0.1 1 123", "expected time channel id"},
        {"0.1 CANFD 1 Rx 123 1 0 8 8 11 22 33 44 55 66 77 88", "CAN FD frame"},
        {"0.1 X ErrorFrame", "channel \"X\" must be a number from 1"},
        {"0.1 1 Statistic: D 0 R 0", "identifier"},
        {"-0.1 1 123 Rx d 1 11", "expected a header line or a timestamp"},
        {"0.1234567890 1 123 Rx d 1 11", "timestamp"},
        {"base oct timestamps absolute", "expected base hex|dec"},
        {"hello", "expected a header line or a timestamp"},
    };
    for (const Case& c : asc_cases) {
        try {
            // The header sets hexadecimal, which is why 800 in the cases is above 7FF.
            asc(std::string("base hex  timestamps absolute\n") + c.line + "\n   1.000000 1  123  Rx   d 0\n");
            ADD_FAILURE() << "took " << c.line;
        } catch (const TraceError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("in.asc:2: ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(TraceReaders, AMessageShowsAShortPrefixOfWhatItQuotesWithControlsEscaped) {
    struct Case {
        std::string line;
        std::string error;  // the whole message
    };
    // The first line is built with an explicit length because a plain C string would end at the
    // NUL inside the identifier. A CR in the middle of a line belongs to the data and is shown as
    // \r. Of the 1000 digits the message quotes the first 100 and then three dots, so a huge line
    // cannot fill the output.
    const Case cases[] = {
        {std::string("(1.000000) ch81 1\0A#00", 23),
         "in.log:1: identifier \"1\\0A\" must have 3 hex digits (11-bit) or 8 (29-bit)"},
        {"(1.000000) ch81 12\x1B[31m#00",
         "in.log:1: identifier \"12\\x1B[31m\" must have 3 hex digits (11-bit) or 8 (29-bit)"},
        {"(1.000000) ch81 123#00\rX", "in.log:1: data \"00\\rX\" must be pairs of hex digits"},
        {"(1.000000) ch81 123#" + std::string(1000, '1'),
         "in.log:1: data \"" + std::string(100, '1') + "...\" has more than 8 bytes"},
    };
    for (const auto& c : cases) {
        try {
            candump(c.line + "\n");
            ADD_FAILURE() << "took " << c.line;
        } catch (const TraceError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// Limits are quoted in the base the file uses: 2048 is one above the 11-bit maximum and is
// reported against 2047 in a decimal file, while 800 is reported against 7FF in a hexadecimal one.
// 536870912 is 2^29, one above the 29-bit maximum.
TEST(TraceReaders, AnAscErrorSaysWhatIsWrongInTheFilesOwnTerms) {
    struct Case {
        const char* text;
        const char* error;  // the whole message
    };
    const Case cases[] = {
        {"base dec  timestamps absolute\n   0.1 1 2048 Rx d 0\n",
         "in.asc:2: identifier \"2048\" must be decimal up to 2047 (11-bit)"},
        {"base dec  timestamps absolute\n   0.1 1 536870912x Rx d 0\n",
         "in.asc:2: identifier \"536870912x\" must be decimal up to 536870911 with x (29-bit)"},
        {"base hex  timestamps absolute\n   0.1 1 800 Rx d 0\n", "in.asc:2: identifier \"800\" must be hex up to 7FF (11-bit)"},
        // Relative times that add up past what a trace holds do not wrap.
        {"base hex  timestamps relative\n   999999999999.0 1 1 Rx d 0\n   999999999999.0 1 1 Rx d 0\n",
         "in.asc:3: timestamp is out of range: the relative times add up to more than 999999999999.999999 s"},
    };
    for (const auto& c : cases) {
        try {
            asc(c.text);
            ADD_FAILURE() << "took " << c.text;
        } catch (const TraceError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// The date, comment, trigger block and start of measurement lines give no frame. In decimal, 291
// is 0x123 and 16777215 is 0xFFFFFF. The attributes after the data bytes are passed over, and a
// remote request without a length gets 0.
TEST(TraceReaders, AscTakesTheCommonHeadersBasesAndAttributes) {
    const auto frames = asc(
        "date Wed Jul 21 10:20:28.123 am 2021\r\n"
        "// version 9.0.0\n"
        "base dec  timestamps relative\n"
        "internal events logged\n"
        "Begin Triggerblock Wed Jul 21 10:20:28.123 am 2021\n"
        "   0.000000 Start of measurement\n"
        "   1.5 2  291             Rx   d 2 255 0  Length = 232000 BitCount = 120 ID = 291\n"
        "   0.2500004 12 16777215x     Tx   r\n"
        "End TriggerBlock\n");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].time_us, 1'500'000u);
    EXPECT_EQ(frames[0].interface, "2");
    EXPECT_EQ(frames[0].direction, 'R');
    EXPECT_TRUE(same(frames[0].message, message(0x123, 0, 2, {0xFF, 0x00})));
    // 1.5 s + 0.2500004 s = 1.7500004 s, which is 1750000 us after rounding.
    EXPECT_EQ(frames[1].time_us, 1'750'000u) << "relative timestamps add up";
    EXPECT_TRUE(same(frames[1].message, message(0xFFFFFF, CAN_TYPE_EXTENDED | CAN_TYPE_REMOTE, 0)));
    EXPECT_EQ(frames[1].direction, 'T');

    // This text has no header at all and is still read. 0.0000015 s is 1.5 us, which rounds up to
    // 2.
    const auto rounded = asc("   0.0000015 1  1  Rx   d 0\n");
    EXPECT_EQ(rounded.at(0).time_us, 2u) << "rounded to the nearest microsecond";
}

TEST(TraceReaders, ReadErrorFramesAsStatusRecords) {
    const auto log = scratch::file("errors.log");
    {
        BusLogWriter writer(log, Format::candump);
        for (const Sent& s : error_frames) writer.write(s.channel, s.frame, s.time_us);
        writer.close();
    }
    const std::vector<TraceFrame> frames = tarn::buslog::read_trace(log);
    ASSERT_EQ(frames.size(), std::size(error_frames));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The candump log keeps the class and the data, so the record returns whole: the error
        // flag in the identifier is taken off and shows up as the status type.
        EXPECT_TRUE(same(frames[i].message, error_frames[i].frame)) << i;
        EXPECT_EQ(frames[i].direction, 0) << i;
    }

    // ASC keeps no class or data: an error on the bus, as asc2log reads it,
    // whatever other tools write after it.
    const auto from_asc = asc(
        "   0.100000 1  ErrorFrame\n"
        "   0.120000 2  ErrorFrame ECC: 10100010\n"
        "   0.140000 3  ErrorFrame Flags = 0xe CodeExt = 0x20a2 Code = 0x82 ID = 0 DLC = 0 Position = 5\n");
    ASSERT_EQ(from_asc.size(), 3u);
    for (const TraceFrame& f : from_asc)
        EXPECT_TRUE(same(f.message, message(tarn::can_error::bus_error, CAN_TYPE_STATUS, 8))) << f.line;
    EXPECT_EQ(from_asc[1].time_us, 120000u);
    // The attributes that follow ErrorFrame on this line do not disturb the channel.
    EXPECT_EQ(from_asc[2].interface, "3");
    EXPECT_EQ(from_asc[2].direction, 0);
}

// Upper or lower case makes no difference, and only the last extension counts, so run.log.gz is
// refused although it contains .log.
TEST(TraceReaders, NameTheFormatByTheExtension) {
    EXPECT_EQ(tarn::buslog::format_of("a/run.log"), Format::candump);
    EXPECT_EQ(tarn::buslog::format_of("RUN.ASC"), Format::asc);
    for (const char* name : {"run.txt", "run", "run.log.gz"}) {
        EXPECT_THROW(tarn::buslog::format_of(name), TraceError) << name;
    }
    try {
        tarn::buslog::read_trace(scratch::file("absent.log"));
        FAIL();
    } catch (const TraceError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open "), std::string::npos) << e.what();
    }
}

TEST(TraceReaders, ALineLongerThanTheLimitIsAnErrorOfItsOwn) {
    using tarn::buslog::max_trace_line;
    const std::string frame = "(1.000000) ch81 123#00";
    // Blanks pad a frame line to the limit exactly, which is read.
    const std::string longest = frame + std::string(max_trace_line - frame.size(), ' ');
    EXPECT_EQ(candump(frame + "\n" + longest + "\n").size(), 2u);
    EXPECT_EQ(candump(frame + "\n" + longest).size(), 2u) << "the last line without its line end";
    EXPECT_EQ(candump(frame + "\n" + longest + "\r\n").size(), 2u) << "CR LF is not part of the line";
    const std::string message = "in.log:2: line is longer than " + std::to_string(max_trace_line) + " bytes";
    // One byte over the limit with a line end, one byte over at the end of the input, and ten
    // times the limit. The message is the same for all three, as the reader reports the limit and
    // not the length it met.
    for (const std::string& text : {frame + "\n" + longest + " \n" + frame + "\n", frame + "\n" + longest + " ",
                                    frame + "\n" + std::string(10 * max_trace_line, '1')}) {
        try {
            candump(text);
            ADD_FAILURE() << "took a line of " << text.size() - frame.size() - 1 << " bytes";
        } catch (const TraceError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

using tarn::buslog::ReplaySchedule;

// What play_until hands over, as identifiers.
std::vector<std::uint32_t> play(ReplaySchedule& replay, std::uint64_t now_us) {
    std::vector<std::uint32_t> ids;
    replay.play_until(now_us, [&](const CanMessage& m) { ids.push_back(m.id); });
    return ids;
}
using Ids = std::vector<std::uint32_t>;

// Times count from the first frame: .519999 is 19999 us and .520000 is 20000 us, both due at the
// step at 20000, while .520001 is 20001 us and waits for 40000. Frame 6 is due at 100000 us and
// comes with the next call after that, however late.
TEST(ReplaySchedule, PlaysEachFrameAtTheFirstStepAtOrAfterItsTimeFromTheFirstFrame) {
    const auto path = scratch::write("in.log",
                                     "(1700000000.500000) can0 001#\n"
                                     "(1700000000.500000) can0 002#\n"
                                     "(1700000000.519999) can0 003#\n"
                                     "(1700000000.520000) can0 004#\n"
                                     "(1700000000.520001) can0 005#\n"
                                     "(1700000000.600000) can0 006#\n");
    ReplaySchedule replay(path);
    EXPECT_EQ(replay.size(), 6u);
    EXPECT_EQ(play(replay, 0), (Ids{1, 2}));
    EXPECT_EQ(play(replay, 20000), (Ids{3, 4})) << "(0, 0.02]";
    EXPECT_EQ(play(replay, 40000), (Ids{5}));
    EXPECT_EQ(play(replay, 60000), Ids{});
    EXPECT_EQ(play(replay, 60000), Ids{}) << "nothing twice";
    EXPECT_EQ(play(replay, 1'000'000), (Ids{6}));
    EXPECT_EQ(replay.played(), 6u);
}

// With a start given, the file's own times count from that start, not from the first frame. For a
// start of 20000 us the frame at 10000 is left out and counted, and those at 40000 are due at
// 40000 - 20000 = 20000.
TEST(ReplaySchedule, AStartPlaysTheFileOnAbsoluteTime) {
    const auto path = scratch::write("in.asc",
                                     "   0.010000 1  1  Rx   d 0\n"
                                     "   0.040000 1  2  Rx   d 0\n"
                                     "   0.040000 1  3  Rx   d 0\n");
    ReplaySchedule replay(path, 20000);
    EXPECT_EQ(replay.before_start(), 1u);
    EXPECT_EQ(replay.size(), 2u);
    EXPECT_EQ(play(replay, 0), Ids{});
    EXPECT_EQ(play(replay, 20000), (Ids{2, 3}));

    // A start of 0 is not the same as no start: the first frame keeps its 10000 us and plays at
    // the step at 20000, not at 0.
    ReplaySchedule from_zero(path, 0);
    EXPECT_EQ(play(from_zero, 0), Ids{});
    EXPECT_EQ(play(from_zero, 20000), (Ids{1}));
}

TEST(ReplaySchedule, RefusesAFileBeforeAnythingIsPlayed) {
    const auto backwards = scratch::write("backwards.log",
                                          "(5.000000) can0 001#\n\n"
                                          "(5.000001) can0 002#\n"
                                          "(4.999999) can0 003#\n");
    try {
        ReplaySchedule replay(backwards);
        FAIL() << "took a timestamp going back";
    } catch (const TraceError& e) {
        EXPECT_EQ(std::string(e.what()), backwards.string() + ":4: timestamp is earlier than the one on line 3");
    }
    // The bad line comes after a good one, and the constructor must still throw, so a run cannot
    // start on a file that would fail halfway.
    const auto malformed = scratch::write("malformed.log", "(5.000000) can0 001#\n(5.000001) can0 002#1\n");
    try {
        ReplaySchedule replay(malformed);
        FAIL() << "took a malformed line";
    } catch (const TraceError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(malformed.string() + ":2: ", 0), 0u) << e.what();
    }
    // A file without frames is not an error; it is a schedule with nothing to play.
    ReplaySchedule empty(scratch::write("empty.log", ""));
    EXPECT_EQ(empty.size(), 0u);
}

TEST(ReplaySchedule, ChecksTheWholeFileAndThenPlaysItFrameByFrame) {
    std::string text;
    // One frame per second from 1000 s, with identifiers alternating by parity so that a skipped
    // or repeated frame breaks the pattern.
    for (int i = 0; i < 5000; ++i) text += "(" + std::to_string(1000 + i) + ".000000) can0 " + (i % 2 ? "1AB#" : "2CD#") + "\n";
    const auto path = scratch::write("long.log", text);
    // The start at 1002 s leaves out frames 0 and 1, so 5000 - 2 = 4998 remain and frame 2, an
    // even one, is due at time 0.
    ReplaySchedule replay(path, 1'002'000'000);
    EXPECT_EQ(replay.before_start(), 2u);
    EXPECT_EQ(replay.size(), 4998u);
    EXPECT_EQ(play(replay, 0), (Ids{0x2CD}));
    // Frames 3 and 4 are due at 1 s and 2 s.
    EXPECT_EQ(play(replay, 2'000'000), (Ids{0x1AB, 0x2CD}));
    Ids rest;
    for (int i = 5; i < 5000; ++i) rest.push_back(i % 2 ? 0x1AB : 0x2CD);
    // The last frame, 4999, is due at 5999 - 1002 = 4997 s, so a call at 10000 s plays all that is
    // left.
    EXPECT_EQ(play(replay, 10'000'000'000), rest);
    EXPECT_EQ(replay.played(), 4998u);
}

#if !defined(_WIN32)
TEST(ReplaySchedule, RefusesAFileItCannotReadTwice) {
    const auto fifo = scratch::file("fifo.log");
    // mkfifo fails if the path exists, so one left by an earlier run is removed first.
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    try {
        // Nothing writes to this FIFO, and an ordinary open for reading would wait for a writer.
        // The file type must be checked before such an open, or this test would hang.
        ReplaySchedule replay(fifo);
        FAIL() << "took a FIFO";
    } catch (const TraceError& e) {
        EXPECT_EQ(std::string(e.what()), fifo.string() +
                                             ": a replay file must be a regular file, which it reads twice: to check "
                                             "it before the run, and to play it");
    }
}
#endif

}  // namespace
