// The report's C++ side: bus log frames on the run's time, the summary the
// files hold, and the page around its data. (The CSV trace's reader is
// tested beside its writer, in tests/model.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <sstream>

#include "tarn_sim/report.h"

namespace {

using tarn::sim::BlockInfo;
using tarn::sim::BusFrame;
using tarn::sim::CsvTable;
using tarn::sim::ReportError;

// Feeds small CSV texts and hand-built frames to the report library and compares the frames,
// summaries and HTML text it gives back with exact values. The page tests fill a ReportData,
// render it in memory with page(), cut the JSON out with data_of() and search it for literal
// fragments, so key order and number formatting are part of what is checked. Each test builds its
// own input and shares no state with the others. The log names such as "x.log" matter only as the
// start of an error message.
CsvTable read(const std::string& text) {
    std::istringstream in(text);
    return tarn::sim::read_csv_trace(in, "x.csv");
}

// The time is the absolute one a log line would carry, in microseconds. The line number is what an
// error message quotes, so a test that expects a refusal sets it. A direction of 0 stands for a
// log line that gives none.
tarn::buslog::TraceFrame trace_frame(std::uint64_t time_us, std::string interface, char direction = 'T',
                                     std::size_t line = 1) {
    tarn::buslog::TraceFrame f;
    f.time_us = time_us;
    f.interface = std::move(interface);
    f.direction = direction;
    f.line = line;
    f.message = CanMessage{0x123, 0, 1, {0xAB}, {}};
    return f;
}

TEST(BusFrames, CandumpTimesCountFromTheRunsBaseAndChannelsAreHandles) {
    // The default base is 1000000000 s, so 1'000'000'000'040'000 less 1'000'000'000'000'000 leaves
    // 40'000 us. The names cover three outcomes: "ch81" loses its prefix, "can0" does not have the
    // form, and "ch89" has the form but no matching channel, so it stays whole.
    const auto frames = tarn::sim::bus_frames(
        {trace_frame(1'000'000'000'040'000, "ch81"), trace_frame(1'000'000'000'060'000, "can0", 0),
         trace_frame(1'000'000'000'060'000, "ch89")},
        tarn::buslog::Format::candump, tarn::buslog::default_base_us, "x.log");
    // An assertion that ends the test, since the lines below index the vector.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].time_us, 40'000u);
    EXPECT_EQ(frames[0].channel, "81");
    EXPECT_EQ(frames[0].direction, 'T');
    EXPECT_EQ(frames[1].channel, "can0");
    EXPECT_EQ(frames[1].direction, 0);
    EXPECT_EQ(frames[2].channel, "ch89");  // no channel of the stand-in's
}

TEST(BusFrames, AscChannelNumbersAreHandlesAndItsTimesCountFromItsStart) {
    // Channel 2 becomes 82, that is 80 plus the number. By the same sum 9 would be 89, which is no
    // channel, so the text stays as it was. The base is passed here too but must not be
    // subtracted: 20'000 comes back as 20'000.
    const auto frames = tarn::sim::bus_frames({trace_frame(20'000, "2"), trace_frame(40'000, "9")},
                                              tarn::buslog::Format::asc, tarn::buslog::default_base_us, "x.asc");
    EXPECT_EQ(frames[0].channel, "82");
    EXPECT_EQ(frames[0].time_us, 20'000u);
    EXPECT_EQ(frames[1].channel, "9");
}

TEST(BusFrames, AFrameBeforeTheBaseIsRefusedWithItsLine) {
    // The catch is there to compare the whole message. FAIL returns from the test when nothing is
    // thrown, and an exception of another type escapes and fails it as well.
    try {
        tarn::sim::bus_frames({trace_frame(1'000'000'000'000'000, "ch81"), trace_frame(5'000'000, "ch81", 'T', 2)},
                              tarn::buslog::Format::candump, tarn::buslog::default_base_us, "x.log");
        FAIL() << "taken";
    } catch (const ReportError& e) {
        EXPECT_STREQ(e.what(), "x.log:2: the frame's time lies before the run's start, 1000000000 s; give the base "
                               "the run used (--bus-log-base SECONDS)");
    }
}

TEST(BusFrames, ALogWhoseFirstFrameComesAfterTheTracesLastStepIsRefusedForItsBase) {
    // A log of a run with --bus-log-base wall, its base not given to the report.
    try {
        // The last argument is the time of the trace's last step in microseconds, here 0.2 s; the
        // calls above leave it out and get no such check. 1'797'604'518'079'060 us less the base
        // is 797604518.07906 s, the figure in the message.
        tarn::sim::bus_frames({trace_frame(1'797'604'518'079'060, "ch81", 'T', 1)}, tarn::buslog::Format::candump,
                              tarn::buslog::default_base_us, "x.log", 200'000);
        FAIL() << "taken";
    } catch (const ReportError& e) {
        EXPECT_STREQ(e.what(), "x.log:1: the first frame's time, 797604518.07906 s into the run, lies after the "
                               "trace's last step at 0.2 s; give the base the run used (--bus-log-base SECONDS), or "
                               "let the run make the page (tarnsim run --report)");
    }
    // Up to a step later is the run's: a trace whose last line was cut short.
    const auto frames = tarn::sim::bus_frames({trace_frame(1'000'000'000'220'000, "ch81")},
                                              tarn::buslog::Format::candump, tarn::buslog::default_base_us, "x.log",
                                              200'000);
    // 0.22 s is 20 ms past the last step at 0.2 s and still accepted. at() makes an empty result
    // fail the test instead of reading past the end.
    EXPECT_EQ(frames.at(0).time_us, 220'000u);
    // An ASC trace counts from its own start whatever the base.
    EXPECT_EQ(tarn::sim::bus_frames({trace_frame(900'000'000, "1")}, tarn::buslog::Format::asc,
                                    tarn::buslog::default_base_us, "x.asc", 200'000)
                  .size(),
              1u);
}

TEST(SummaryFromFiles, CountsEachAdapterBlocksWordsAndTheFramesEachChannelSent) {
    // The open:0 column reads 0, 1024, 1024, 0.5 over the four rows, which gives one step, two
    // steps and one other step below. For fetch only output 1 is logged, so its status at output 0
    // cannot be counted.
    const CsvTable t = read("time,open:0,open:1,fetch:1,c:0\n0,0,7,291,1\n0.02,1024,7,291,1\n0.04,1024,7,291,1\n"
                            "0.06,0.5,7,291,1\n");
    // The number in each entry is the block's place in the model. The map itself sorts by name (c,
    // fetch, open), so finding "open" first below shows that the place decides the order. The flag
    // separates adapter blocks from the rest.
    const std::map<std::string, BlockInfo> blocks{
        {"open", {"tarn_open", true, 0, {}}}, {"fetch", {"tarn_fetch", true, 1, {}}}, {"c", {"constant", false, 2, {}}}};
    std::vector<BusFrame> frames(3);
    frames[0].channel = "81";
    frames[1].channel = "83";
    frames[2].channel = "81";
    const auto s = tarn::sim::summary_from_files(t, blocks, frames);
    EXPECT_EQ(s.steps, 4);
    ASSERT_EQ(s.blocks.size(), 2u);  // in the model's order, constants left out
    EXPECT_EQ(s.blocks[0].name, "open");
    ASSERT_EQ(s.blocks[0].words.size(), 2u);
    EXPECT_EQ(s.blocks[0].words[0].word, 0u);
    EXPECT_EQ(s.blocks[0].words[0].steps, 1);
    EXPECT_EQ(s.blocks[0].words[1].word, 1024u);
    EXPECT_EQ(s.blocks[0].words[1].steps, 2);
    EXPECT_EQ(s.blocks[0].other_steps, 1);  // 0.5 is no status word
    EXPECT_EQ(s.blocks[1].name, "fetch");
    EXPECT_TRUE(s.blocks[1].words.empty());
    EXPECT_EQ(s.blocks[1].note, "not known: the trace does not log its output 0");

    // The channel texts turn into numbers, and each frame in the log counts as sent on its
    // channel: two for 81, one for 83. The files give no figure for received, refused or lost, and
    // a note goes with the table.
    ASSERT_EQ(s.channels.size(), 2u);
    EXPECT_EQ(s.channels[0].channel, 81);
    EXPECT_EQ(s.channels[0].sent, 2u);
    EXPECT_FALSE(s.channels[0].received);
    EXPECT_FALSE(s.channels[0].refused);
    EXPECT_FALSE(s.channels[0].lost);
    EXPECT_EQ(s.channels[1].sent, 1u);
    EXPECT_FALSE(s.channels_note.empty());

    EXPECT_EQ(tarn::sim::summary_from_files(t, blocks, std::nullopt).channels_note,
              "Frames per channel are not known: no bus log was given.");
}

TEST(StatusWords, AreNamedByTheirBitsFromTheOneTableAndUnknownBitsInHex) {
    // Known bits are joined with a bar, and whatever bits remain are put together into one hex
    // number at the end: 0x80000001 gives a name and 0x80000000, while 0x10000004 has no known bit
    // and stays a single number. Zero has no bits to name and is a case of its own.
    const struct {
        CanStatus word;
        const char* names;
    } cases[] = {
        {CAN_OK, "CAN_OK"},
        {CAN_ALREADY_INITIALISED, "CAN_ALREADY_INITIALISED"},
        {CAN_OVERRUN | CAN_RX_PENDING, "CAN_OVERRUN|CAN_RX_PENDING"},
        {CAN_BUS_OFF | CAN_TX_NO_ACK, "CAN_BUS_OFF|CAN_TX_NO_ACK"},
        {0x80000001, "CAN_RX_EMPTY|0x80000000"},
        {0x10000004, "0x10000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(tarn::sim::status_word_names(c.word), c.names) << c.word;
    // Runs over the table itself, so an entry added there is checked without a change here.
    for (const auto& w : tarn::can_status_words) EXPECT_EQ(tarn::sim::status_word_names(w.bit), w.name);
}

TEST(StatusWords, AStatusOutputHoldsAWordAsASigned32BitNumber) {
    // Both readings of 32 bits are taken, so -1 and 4294967295 give the same word. The range runs
    // from -2147483648 to 4294967295, and the cases just outside it give nothing. Fractions, NaN
    // and infinity have to be turned away before a conversion, which C++ leaves undefined for
    // values that do not fit.
    const struct {
        double value;
        std::optional<CanStatus> word;
    } cases[] = {
        {0, 0u}, {1024, 0x400u}, {-1, 0xFFFFFFFFu}, {-2147483648.0, 0x80000000u}, {2147483647, 0x7FFFFFFFu},
        {4294967295.0, 0xFFFFFFFFu}, {-2147483649.0, std::nullopt}, {4294967296.0, std::nullopt},
        {0.5, std::nullopt}, {std::nan(""), std::nullopt}, {HUGE_VAL, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tarn::sim::status_word_of(c.value), c.word) << c.value;
}

TEST(StatusWords, ATallyCountsEachWordInWordOrderAndAnythingElseApart) {
    tarn::sim::StatusWordTally tally;
    // Leaves three distinct words, 0, 1024 and 0xFFFFFFFF, and four values that are no word. With
    // room for 32, the next loop can add 1 to 29; 30, 31 and 32 find no room and make the other
    // three.
    for (const double v : {1024.0, 0.0, 1024.0, -1.5, 0.5, std::nan(""), 4294967296.0, -1.0}) tally.count(v);
    // Past the room for distinct words, a new word is counted apart; known ones still count.
    for (int w = 1; w <= tarn::sim::max_status_words; ++w) tally.count(w);
    // Zero was seen before the room ran out, so this raises its count to 2 even though the tally
    // is full.
    tally.count(0.0);
    const auto b = tally.summary("open", "tarn_open");
    ASSERT_EQ(b.words.size(), static_cast<std::size_t>(tarn::sim::max_status_words));
    EXPECT_EQ(b.words.front().word, 0u);
    EXPECT_EQ(b.words.front().steps, 2);
    // Words sort as unsigned numbers, so the -1 comes last although it was counted before 1 to 29.
    EXPECT_EQ(b.words.back().word, 4294967295u);
    EXPECT_EQ(b.words.back().steps, 1) << "-1 is 0xFFFFFFFF";
    EXPECT_EQ(b.other_steps, 4 + 3) << "-1.5, 0.5, nan, 2^32, and the words past the first 32";
}

std::string page(const tarn::sim::ReportData& d) {
    std::ostringstream out;
    tarn::sim::write_report(out, d);
    return out.str();
}

// The JSON between the data element's tags.
std::string data_of(const std::string& html) {
    // The tag must match to the letter. The data ends at the first closing script tag after it, as
    // it would for a browser, so an unescaped name holding that tag would cut the result short.
    const std::string open = "<script type=\"application/json\" id=\"tarn-data\">";
    const auto from = html.find(open);
    const auto to = html.find("</script>", from);
    if (from == std::string::npos || to == std::string::npos) return "(no data)";
    return html.substr(from + open.size(), to - from - open.size());
}

TEST(ReportPage, IsOneFileWithTheChartLibraryItsLicenseAndTheData) {
    tarn::sim::ReportData d;
    d.title = "model.toml";
    // -2147483646 is 0x80000002 read as signed: the overrun bit 0x2 plus one bit without a name.
    // The page must keep the signed number as its value and still name the word.
    d.trace = read("time,open:0\n0,0\n0.02,1024\n0.04,-2147483646\n");
    d.blocks = {{"open", {"tarn_open", true, 0, {}}}};
    d.summary = tarn::sim::summary_from_files(d.trace, d.blocks, std::nullopt);
    const std::string html = page(d);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // page begins with the doctype.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("Permission is hereby granted"), std::string::npos);  // uPlot's MIT license
    EXPECT_NE(html.find("uPlot"), std::string::npos);
    const std::string data = data_of(html);
    EXPECT_NE(data.find(R"("time":[0,0.02,0.04])"), std::string::npos) << data;
    EXPECT_NE(data.find(R"({"name":"open:0","kind":"status","label":"status","values":[0,1024,-2147483646]})"),
              std::string::npos)
        << data;
    // The keys are the values exactly as the trace's column prints them, sign included, not the
    // unsigned words.
    EXPECT_NE(data.find(R"("status_names":{"-2147483646":"CAN_OVERRUN|0x80000000","0":"CAN_OK",)"
                        R"("1024":"CAN_ALREADY_INITIALISED"})"),
              std::string::npos)
        << data;
    // No frames were set, and that is written as null, not as an object with empty columns.
    EXPECT_NE(data.find(R"("frames":null)"), std::string::npos) << data;
    // What the page's script takes from the host rather than writing again:
    // the step period and the adapter interface's type bits.
    EXPECT_NE(data.find(R"("step":0.02,"can":{"remote":1,"extended":2,"status":128,"error_flag":536870912})"),
              std::string::npos)
        << data;
}

TEST(ReportPage, NamesFromFilesCannotEndTheDataOrAddMarkup) {
    tarn::sim::ReportData d;
    // The title tries to close the data element and the source name carries markup and an entity.
    // The column name in the trace below does the same, as a trace file's header is outside text
    // too.
    d.title = "</script><script>alert(1)</script>";
    d.sources = {"trace <b>&amp;"};
    d.trace = read("time,a</script>:0\n0,nan\n");
    const std::string data = data_of(page(d));
    EXPECT_EQ(data.find('<'), std::string::npos) << data;
    EXPECT_EQ(data.find('>'), std::string::npos) << data;
    EXPECT_EQ(data.find('&'), std::string::npos) << data;
    // The escapes are plain JSON, so a parser gets the original title back. This search also
    // proves that the data was found, since "(no data)" would pass the three checks above.
    EXPECT_NE(data.find(R"("title":"\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"),
              std::string::npos)
        << data;
    // JSON has no literal for NaN, so the value travels as a string.
    EXPECT_NE(data.find(R"("values":["nan"])"), std::string::npos) << data;
}

TEST(ReportPage, FramesGoByColumnWithDataInHex) {
    tarn::sim::ReportData d;
    d.trace = read("time\n0\n");
    // Only the first three bytes count, two hex digits each, giving 01ABFF. The remote frame below
    // has length 4 but carries no data, so its text is empty while its length stays 4.
    BusFrame data_frame{40'000, "81", 'T', CanMessage{0x1ABCDEF0, CAN_TYPE_EXTENDED, 3, {1, 0xAB, 0xFF}, {}}};
    BusFrame remote{60'000, "can0", 0, CanMessage{0x7FF, CAN_TYPE_REMOTE, 4, {}, {}}};
    d.frames = std::vector<BusFrame>{data_frame, remote};
    const std::string data = data_of(page(d));
    // Entries at the same index of each column belong to one frame. Times are in seconds, 40'000
    // us becoming 0.04, and identifiers are decimal: 0x1ABCDEF0 is 448585456.
    EXPECT_NE(data.find(R"("frames":{"time":[0.04,0.06],"channel":["81","can0"],"direction":["T",""],)"
                        R"("id":[448585456,2047],"type":[2,1],"length":[3,4],"data":["01ABFF",""],"errors":[]})"),
              std::string::npos)
        << data;
}

TEST(ReportPage, ColumnsAreKindedAndLabelledByTheTableOfPortMeanings) {
    tarn::sim::ReportData d;
    d.trace = read("time,fetch:0,fetch:1,fetch:2,fetch:3,fetch:4[0],fetch:4[7],n:0,c:0[1],own:0,own:1,x:0\n"
                   "0,0,291,0,8,5,119,1,2,0,3,4\n");
    // The names at the end of an entry label a block's outputs where the table has no meaning for
    // them, with the element number added, so c:0[1] becomes "value 1". For own_block only output
    // 0 gets a meaning, status; output 1 falls back to its column name, as does a column with no
    // block.
    d.blocks = {{"fetch", {"tarn_fetch", true, 0, {}}},
                {"n", {"counter", false, 1, {"count"}}},
                {"c", {"constant", false, 2, {"value"}}},
                {"own", {"own_block", true, 3, {}}}};  // a deliverable the table does not list
    const std::string data = data_of(page(d));
    const struct {
        const char* column;
        const char* kind;
        const char* label;
    } cases[] = {
        {"fetch:0", "status", "status"},   {"fetch:1", "id", "identifier"}, {"fetch:2", "type", "type"},
        {"fetch:3", "length", "length"},   {"fetch:4[0]", "byte", "data 0"}, {"fetch:4[7]", "byte", "data 7"},
        {"n:0", "plain", "count"},         {"c:0[1]", "plain", "value 1"},   {"own:0", "status", "status"},
        {"own:1", "plain", "own:1"},       {"x:0", "plain", "x:0"},  // no block of the model's
    };
    for (const auto& c : cases) {
        // The fragment runs on to the quote and comma after the label, so a label that merely
        // starts with the expected text does not match.
        const std::string expected = std::string(R"({"name":")") + c.column + R"(","kind":")" + c.kind +
                                     R"(","label":")" + c.label + R"(",)";
        EXPECT_NE(data.find(expected), std::string::npos) << expected << "\n" << data;
    }
}

TEST(ReportPage, FaultsGoWithTheirTimesAndTheRunsNotes) {
    tarn::sim::ReportData d;
    d.trace = read("time\n0\n");
    d.blocks = {{"open", {"tarn_open", true, 0, {}}}};
    tarn::sim::Fault off;
    off.channel = 81;
    off.kind_name = "bus_off";
    // Steps become seconds at 0.02 s a step: 10 gives 0.2 and 20 gives 0.4. The trace here has a
    // single row, so the period cannot come from it.
    off.from_step = 10;
    off.until_step = 20;
    tarn::sim::Fault frames = off;
    frames.channel = 85;
    frames.kind_name = "error_frames";
    // A fault without an end has null for "until", and its text drops the "until" part.
    frames.until_step.reset();
    d.faults = {off, frames};
    d.fault_notes = {"m.toml:3: note: bus_off on channel 81 from 0.2 s until 0.4 s: off the bus for 10 steps"};
    const std::string data = data_of(page(d));
    EXPECT_NE(data.find(R"("faults":[{"kind":"bus_off","channel":81,"from":0.2,"until":0.4,)"
                        R"("text":"bus_off on channel 81 from 0.2 s until 0.4 s"},)"
                        R"({"kind":"error_frames","channel":85,"from":0.2,"until":null,)"
                        R"("text":"error_frames on channel 85 from 0.2 s"}])"),
              std::string::npos)
        << data;
    EXPECT_NE(data.find(R"("fault_notes":["m.toml:3: note: bus_off on channel 81 from 0.2 s until 0.4 s: off the bus )"
                        R"(for 10 steps"])"),
              std::string::npos)
        << data;
}

// Every class of the kernel's error-frame layout, and the data bytes that go
// with it.
TEST(ErrorFrames, EachClassIsSaidInWordsWithItsDataBytes) {
    // Classes are bits of the identifier, said from the lowest up and joined with semicolons:
    // 0x224 is 0x200, 0x020 and 0x004. Details come from fixed bytes: 0 for the arbitration bit, 1
    // for the controller, 2 and 3 for the protocol error and its place, 4 for the transceiver, 6
    // and 7 for the counters. Omitted bytes are zero, which reads as unspecified or drops the
    // detail. Values without a name appear in hex.
    const struct {
        std::uint32_t classes;
        std::array<std::uint8_t, 8> data;
        const char* meaning;
    } cases[] = {
        {0x001, {}, "transmit timeout"},
        {0x002, {}, "lost arbitration"},
        {0x002, {12}, "lost arbitration at bit 12"},
        {0x004, {}, "controller: unspecified"},
        {0x004, {0, 0x01}, "controller: receive overflow"},
        {0x004, {0, 0x0C}, "controller: receive warning, transmit warning"},
        {0x004, {0, 0x30}, "controller: receive passive, transmit passive"},
        {0x004, {0, 0x42}, "controller: transmit overflow, back to error active"},
        {0x004, {0, 0x80}, "controller: 0x80"},
        {0x008, {0, 0, 0x04, 0x0A}, "protocol: stuff error at data field"},
        {0x008, {0, 0, 0x81, 0x19}, "protocol: bit error, while sending at acknowledge slot"},
        {0x008, {0, 0, 0x02, 0x77}, "protocol: form error at 0x77"},
        {0x008, {}, "protocol: unspecified"},
        {0x010, {0, 0, 0, 0, 0x54}, "transceiver: CANH no wire, CANL short to battery"},
        {0x010, {0, 0, 0, 0, 0x80}, "transceiver: CANL short to CANH"},
        {0x010, {}, "transceiver: unspecified"},
        {0x020, {}, "no acknowledgement"},
        {0x040, {}, "bus off"},
        {0x080, {}, "bus error"},
        {0x100, {}, "restarted"},
        {0x200, {0, 0, 0, 0, 0, 0, 96, 3}, "error counters: transmit 96, receive 3"},
        {0x224, {0, 0x08, 0, 0, 0, 0, 0x60, 0}, "controller: transmit warning; no acknowledgement; "
                                                "error counters: transmit 96, receive 0"},
        {0x400, {}, "class 0x0400"},
        {0, {}, "no class"},
    };
    for (const auto& c : cases) {
        // Length 8 makes all eight bytes count, whichever of them a case sets.
        CanMessage m{c.classes, CAN_TYPE_STATUS, 8, {}, {}};
        std::copy(c.data.begin(), c.data.end(), m.data);
        EXPECT_EQ(tarn::sim::error_frame_meaning(m), c.meaning) << std::hex << c.classes;
    }
    // Bytes past a short frame's length are not read.
    const CanMessage short_frame{0x200, CAN_TYPE_STATUS, 6, {0, 0, 0, 0, 0, 0, 96, 3}, {}};
    // Length 6 covers bytes 0 to 5, so the counters in bytes 6 and 7 read as 0 although the array
    // holds 96 and 3.
    EXPECT_EQ(tarn::sim::error_frame_meaning(short_frame), "error counters: transmit 0, receive 0");
}

TEST(ReportPage, ErrorFramesAreSaidByTheirIndex) {
    tarn::sim::ReportData d;
    d.trace = read("time\n0\n");
    d.frames = std::vector<BusFrame>{{0, "81", 'T', CanMessage{0x123, 0, 0, {}, {}}},
                                     {20'000, "81", 0, CanMessage{0x40, CAN_TYPE_STATUS, 8, {}, {}}}};
    const std::string data = data_of(page(d));
    // Each entry pairs a frame's index with its meaning. The ordinary frame at index 0 gets no
    // entry, so the list holds only index 1.
    EXPECT_NE(data.find(R"("errors":[[1,"bus off"]])"), std::string::npos) << data;
}

}  // namespace
