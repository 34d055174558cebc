// The CSV trace, its writer and its strict reader: what the one writes the
// other reads back, and the reader refuses anything else with the file and
// line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.h"
#include "tarn/step_time.h"
#include "tarn/system.h"
#include "tarn_sim/csv_trace.h"

namespace {

using tarn::sim::CsvTable;
using tarn::sim::CsvTraceError;

// Reads from memory; the name given here is the one the expected messages start with.
CsvTable read(const std::string& text) {
    std::istringstream in(text);
    return tarn::sim::read_csv_trace(in, "x.csv");
}

// Text that is accepted comes back as "(read)", so a missing refusal shows up as an unequal
// message beside the expected one.
std::string refusal(const std::string& text) {
    try {
        read(text);
    } catch (const CsvTraceError& e) {
        return e.what();
    }
    return "(read)";
}

TEST(CsvTraceReader, ReadsWhatTarnsimWrites) {
    // The second row ends in a carriage return and newline, the others in a newline alone, and its
    // inf must still be read as a number.
    const CsvTable t = read("time,open:0,fetch:4[0]\n0,0,nan\n0.02,1024,inf\r\n0.04,4294967295,-inf\n");
    EXPECT_EQ(t.columns, (std::vector<std::string>{"open:0", "fetch:4[0]"}));
    EXPECT_EQ(t.time, (std::vector<double>{0, 0.02, 0.04}));
    ASSERT_EQ(t.values.size(), 2u);
    // Values are held by column, not by row: values[0] is open:0 over the three steps. The time
    // has its own vector and is not among the columns.
    EXPECT_EQ(t.values[0], (std::vector<double>{0, 1024, 4294967295.0}));
    EXPECT_TRUE(std::isnan(t.values[1][0]));
    EXPECT_EQ(t.values[1][1], HUGE_VAL);
    EXPECT_EQ(t.values[1][2], -HUGE_VAL);
    EXPECT_TRUE(t.notes.empty());
}

TEST(CsvTraceReader, AHeaderAloneIsARunOfNoSteps) {
    const CsvTable t = read("time,a:0\n");
    EXPECT_EQ(t.columns.size(), 1u);
    EXPECT_TRUE(t.time.empty());
}

TEST(CsvTraceReader, RefusesAnythingElseWithTheFileAndLine) {
    // Lines are counted from 1 with the header as the first. Each text but the empty one ends in a
    // newline, so a short row in it is a complete line and is refused, not left out as one cut
    // short.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "x.csv: empty: a trace starts with its header line"},
        {"t,a:0\n0,1\n", "x.csv:1: the header must start with time, not 't'"},
        {"time,,b:0\n", "x.csv:1: column 2 has no name"},
        {"time,a:0\n0,1,2\n0.02,1\n", "x.csv:2: a row of 3 fields; the header has 2"},
        {"time,a:0\n0\n0.02,1\n", "x.csv:2: a row of 1 fields; the header has 2"},
        {"time,a:0\n0,x\n", "x.csv:2: column 'a:0': 'x' is not a number"},
        {"time,a:0\n0,+1\n", "x.csv:2: column 'a:0': '+1' is not a number"},
        {"time,a:0\n0,1 \n", "x.csv:2: column 'a:0': '1 ' is not a number"},
        {"time,a:0\n0,\n", "x.csv:2: column 'a:0': '' is not a number"},
        {"time,a:0\nnan,1\n", "x.csv:2: time 'nan' is not a number of seconds"},
        {"time,a:0\n0.02,1\n0,1\n", "x.csv:3: time 0 does not come after 0.02"},
        {"time,a:0\n0,1\n0,1\n", "x.csv:3: time 0 does not come after 0"},
        {"time,a:0\n0,1\n\n0.04,1\n", "x.csv:3: an empty line; every row holds the time and 1 values"},
        // A control character in the file stays out of the one-line message.
        {"time,a:0\n0,\x1b[2J\n", "x.csv:2: column 'a:0': '\\x1B[2J' is not a number"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(CsvTraceReader, LeavesOutALastLineCutShortAndSaysSo) {
    // Two fields where the header has three, and no newline after them: the row is dropped, the
    // one before it is kept, and a note replaces the exception.
    const CsvTable cut = read("time,a:0,b:0\n0,1,2\n0.02,1");
    EXPECT_EQ(cut.time, (std::vector<double>{0}));
    ASSERT_EQ(cut.notes.size(), 1u);
    EXPECT_EQ(cut.notes[0], "x.csv:3: the last line, cut short, is left out (a row of 2 fields; the header has 3)");

    // Whole, though its newline is missing: kept.
    const CsvTable whole = read("time,a:0\n0,1\n0.02,2");
    EXPECT_EQ(whole.time, (std::vector<double>{0, 0.02}));
    EXPECT_TRUE(whole.notes.empty());
}

TEST(CsvTraceReader, AFileThatCannotBeOpenedIsOneLine) {
    try {
        tarn::sim::read_csv_trace(std::filesystem::path("no/such/trace.csv"));
        FAIL() << "read";
    } catch (const CsvTraceError& e) {
        // Only the start is compared, since the reason after the colon is the system's own
        // wording.
        EXPECT_EQ(std::string(e.what()).rfind("cannot open no/such/trace.csv: ", 0), 0u) << e.what();
    }
}

TEST(CsvTrace, ATraceOfTheTimeAloneHasEveryStepsTimeAsItsRow) {
    // Rows made a second at a time, ahead of the steps: those of the steps
    // written, across seconds, and again from a step that does not follow.
    const auto file = scratch::file("time.csv");
    const auto opened = tarn::os::current().open_for_writing(file);
    ASSERT_TRUE(opened);
    const auto d = static_cast<tarn::os::Descriptor>(opened.value);
    std::vector<std::int64_t> steps;
    // With 50 steps to a second, steps 0 to 119 cross into new seconds at 50 and 100.
    for (std::int64_t k = 0; k < 120; ++k) steps.push_back(k);
    // The jump lands inside a second, at 10.96 s, and the four steps then cross into the next:
    // 10.96, 10.98, 11, 11.02.
    for (std::int64_t k = 548; k < 552; ++k) steps.push_back(k);
    {
        tarn::sim::CsvTrace trace(d, {}, false);
        ASSERT_TRUE(trace.header());
        for (const std::int64_t k : steps) ASSERT_TRUE(trace.row(k));
        // Rows may still be held in memory until the flush, so it comes before the descriptor is
        // closed and the file is read.
        ASSERT_TRUE(trace.flush());
    }
    // The descriptor is opened and closed by the test, after the trace that writes to it has gone.
    tarn::os::current().close(d);
    std::string expected = "time\n";
    for (const std::int64_t k : steps) {
        char time[32];
        // The formatter returns the length and the text is cut to it, as no terminator is relied
        // on.
        expected += std::string(time, tarn::format_step_time(k, time)) + "\n";
    }
    // Binary, so that line ends are compared as they were written on every platform.
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
}

TEST(CsvTrace, WhatTheWriterWritesTheReaderReadsBackToTheBit) {
    // Values of every form the writer has: small and large whole numbers,
    // the scientific form, fractions, -0, nan and the infinities.
    const std::vector<double> firsts = {0, -0.0, 291, 100000, 1.25e-300, NAN, HUGE_VAL};
    const std::vector<double> seconds = {4294967295.0, -2147483648.0, 0.1, 12000000, 1e22, -HUGE_VAL, 7};
    double a = 0;
    double b[2] = {0, 0};
    // The columns hold addresses, not values. Each row writes what a and b hold at that moment, so
    // the loop sets them before it calls row, and they must outlive the trace.
    std::vector<tarn::sim::CsvTrace::Column> columns = {
        {tarn::sim::column_name("a", 0, 0, 1), &a},
        {tarn::sim::column_name("b", 3, 0, 2), &b[0]},
        {tarn::sim::column_name("b", 3, 1, 2), &b[1]},
    };
    const auto file = scratch::file("trace.csv");
    const auto opened = tarn::os::current().open_for_writing(file);
    ASSERT_TRUE(opened);
    const auto d = static_cast<tarn::os::Descriptor>(opened.value);
    {
        tarn::sim::CsvTrace trace(d, columns, false);
        ASSERT_TRUE(trace.header());
        for (std::size_t k = 0; k < firsts.size(); ++k) {
            a = firsts[k];
            b[0] = seconds[k];
            b[1] = static_cast<double>(k);
            ASSERT_TRUE(trace.row(static_cast<std::int64_t>(k) + 49));  // 0.98 s, 1 s, 1.02 s, ...
        }
        ASSERT_TRUE(trace.flush());
    }
    tarn::os::current().close(d);

    const CsvTable t = tarn::sim::read_csv_trace(file);
    // The element index appears only for the port of width 2; the port of width 1 is plain a:0.
    EXPECT_EQ(t.columns, (std::vector<std::string>{"a:0", "b:3[0]", "b:3[1]"}));
    for (std::size_t k = 0; k < firsts.size(); ++k) {
        char time[32];
        // The expected time is the written decimal parsed again, not k times 0.02, whose rounding
        // could differ in the last bit. The terminator is added here for strtod.
        time[tarn::format_step_time(static_cast<std::int64_t>(k) + 49, time)] = '\0';
        EXPECT_EQ(t.time[k], std::strtod(time, nullptr)) << time;
        // The sign is compared apart because -0 equals 0, so the equality below would pass with
        // the sign lost.
        EXPECT_EQ(std::signbit(t.values[0][k]), std::signbit(firsts[k])) << k;
        // NaN is unequal even to itself and needs its own check.
        if (std::isnan(firsts[k])) EXPECT_TRUE(std::isnan(t.values[0][k]));
        else EXPECT_EQ(t.values[0][k], firsts[k]) << k;
        EXPECT_EQ(t.values[1][k], seconds[k]) << k;
        EXPECT_EQ(t.values[2][k], static_cast<double>(k)) << k;
    }
    const auto wide = tarn::sim::parse_column_name("b:3[1]");
    EXPECT_EQ(wide.block, "b");
    EXPECT_EQ(wide.port, 3);
    // A name without a colon has no port, which is told by -1.
    EXPECT_EQ(tarn::sim::parse_column_name("plain").port, -1);
}

}  // namespace
