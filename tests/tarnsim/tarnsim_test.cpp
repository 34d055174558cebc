// tarnsim as a black box: each test writes a small model, runs the program
// and checks cells of its CSV trace, its messages and its exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <csignal>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "files.h"
#include "process_runner.h"
#include "scratch.h"
#include "text.h"

// Whether AddressSanitizer is built in (gcc says so by a macro, clang by a
// feature).
#if defined(__SANITIZE_ADDRESS__)
#define TARN_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own, inside the branch that has checked __has_feature: a
// compiler without that name could not parse the call, even behind a && on the same line.
#define TARN_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(TARN_TEST_ADDRESS_SANITIZER)
// Neither branch above applied, so the macro gets the value 0. Code below can then test it with a
// plain #if and need not ask whether it is defined.
#define TARN_TEST_ADDRESS_SANITIZER 0
#endif

namespace fs = std::filesystem;

namespace {

using text::split;

// A file as tarnsim wrote it, in text mode on Windows.
std::string read_file(const fs::path& file) { return text::without_carriage_returns(files::read(file)); }

// The trace as rows of cells, the header first.
std::vector<std::vector<std::string>> csv(const std::string& text) {
    // The row count includes the header, so a run of 3 steps gives 4 rows; the tests count on
    // split giving no empty last row for the newline that ends the trace. Cells are cut at each
    // comma with no regard for quotes, which suits numbers and names like c:0[1]. A last line
    // without its newline counts as a row too, so a test that cares about a cut row looks at the
    // last character itself.
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : split(text, '\n')) rows.push_back(split(line, ','));
    return rows;
}

// One [[block]] of a model.
std::string block(const std::string& name, const std::string& type, const std::string& keys = "") {
    return "[[block]]\nname = \"" + name + "\"\ntype = \"" + type + "\"\n" + keys + (keys.empty() ? "" : "\n") + "\n";
}

// The three constants that open channel 81 at 500 kbit/s, id mode 1.
const std::string channel_81 = block("ch", "constant", "value = 81") + block("kbit", "constant", "value = 500") +
                               block("idmode", "constant", "value = 1");

// What a finished run left behind, with carriage returns removed so that expected texts can use a
// plain newline on each platform. The signal that ended a program is not kept here; tests that
// need it use process::run or process::Child directly.
struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// The fixture of these tests. The usual path is write, then run, then csv on the trace: run_model
// does the first two for a model given as text, while tests that need a file name or a second file
// call write and run themselves.
class Tarnsim : public ::testing::Test {
protected:
    // Tests join dir with the names they gave to write, for instance to reach one file under two
    // spellings, so both must mean the same directory.
    void SetUp() override { dir = scratch::dir(); }

    // Loops over cases write the same name again and again, so each call has to replace the text
    // of the case before.
    static fs::path write(const std::string& name, const std::string& text) { return scratch::write(name, text); }

    // A run checks bounds: every model these tests run is held to its ports.
    Result run(std::vector<std::string> args) {
        // Only a command line that begins with "run" gets the option, as check, status and report
        // are other commands. The test for an empty list comes first because one test runs the
        // program with no arguments at all. The list is a copy, so a caller that prints its
        // arguments shows them without the added option. A test that needs a run without bounds
        // checks must go round this method and call process::run.
        if (!args.empty() && args[0] == "run") args.insert(args.begin() + 1, "--check-bounds");
        const auto r = process::run(tarnsim_program, args);
        return {r.code, text::without_carriage_returns(r.out), text::without_carriage_returns(r.err)};
    }

    // Runs a model given as text; its trace comes back on standard output.
    Result run_model(const std::string& text, std::vector<std::string> more = {}) {
        // The model comes right after the command and the caller's options follow it. The file is
        // model.toml each time, so a test that runs two models this way has only the second one on
        // disk afterwards.
        std::vector<std::string> args{"run", write("model.toml", text).string()};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }

    // Set in SetUp, so it is empty until then and must not be used to initialise other members.
    fs::path dir;
    // A member and not a constant, because a derived test can point it at a copy of the program in
    // another directory before it calls run.
    fs::path tarnsim_program = TARN_TEST_TARNSIM;
};

// ---- The sorted order -----------------------------------------------------

TEST_F(Tarnsim, SortedOrderRunsFeedthroughDriversFirstAndKeepsFileOrderAmongFreeBlocks) {
    // The order is made one block at a time: the next is the first block in the file that is not
    // yet placed and whose direct feedthrough drivers all are. In the case with s first, s waits
    // for its drivers, so id, data and ch go in file order and s comes last. In the backwards
    // chain only a is free at first, then b, then c.
    struct Case {
        const char* what;
        std::string model;
        const char* order;
    };
    const Case cases[] = {
        {"a chain written backwards",
         block("c", "tarn_probe", "inputs = [\"b\"]") + block("b", "tarn_probe", "inputs = [\"a\"]") +
             block("a", "constant", "value = 81"),
         "a, b, c"},
        {"an input without direct feedthrough orders nothing",
         block("x", "tarn_clear", "inputs = [\"k\"]") + block("k", "constant", "value = 81"), "x, k"},
        {"free blocks keep the file's order",
         block("k2", "constant", "value = 82") + block("k1", "constant", "value = 81") +
             block("p", "tarn_probe", "inputs = [\"k1\"]") + block("q", "tarn_probe", "inputs = [\"k2\"]"),
         "k2, k1, p, q"},
        {"the first free block in file order goes next",
         block("s", "tarn_send", "inputs = [\"ch\", \"id\", \"id\", \"id\", \"data\"]") +
             block("id", "constant", "value = 1") + block("data", "constant", "value = [1, 2, 3, 4, 5, 6, 7, 8]") +
             block("ch", "constant", "value = 81"),
         "id, data, ch, s"},
        {"a block that drives its own input without direct feedthrough",
         block("c", "tarn_clear", "inputs = [\"c\"]"), "c"},
    };
    for (const auto& c : cases) {
        const auto r = run({"check", write("model.toml", "steps = 1\n" + c.model).string()});
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
        // The newline after the order closes the match. Without it an expected "c" would also be
        // found at the start of a longer list such as "c, d".
        EXPECT_NE(r.out.find(std::string("sorted order: ") + c.order + "\n"), std::string::npos)
            << c.what << "\n" << r.out;
    }
}

// The sorted order here is ch, open, kbit, idmode: once ch is placed, open is the first free block
// in the file. What kbit and idmode write in one step therefore reaches open in the next, and the
// three rows show three different answers to unchanging constants.
TEST_F(Tarnsim, APortWithoutFeedthroughReadsItsDriverAsItStands) {
    // open runs after ch (direct feedthrough) but before kbit and idmode, so
    // at step 0 it reads their buffers before they are written.
    const auto r = run_model("steps = 3\n" + block("open", "tarn_open", "inputs = [\"ch\", \"kbit\", \"idmode\"]\nlog = true") +
                             channel_81);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rows = csv(r.out);
    // This has to be an ASSERT, since the lines below index rows 1 to 3 and would read past the
    // end of a shorter trace. The count is the header plus one row for each of the 3 steps.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1][1], "2048");  // bit rate 0: refused, the channel stays closed
    EXPECT_EQ(rows[2][1], "0");     // step 0's values: opened
    EXPECT_EQ(rows[3][1], "1024");  // already initialised
}

TEST_F(Tarnsim, AnAlgebraicLoopNamesItsBlocks) {
    struct Case {
        std::string model;
        const char* loop;
    };
    // The second case has a block x that reads from the loop without being part of it. The message
    // must leave x out, although x comes first in the file, and name only b and c. The third is
    // the shortest loop, a block that feeds its own direct feedthrough input.
    const Case cases[] = {
        {block("a", "tarn_probe", "inputs = [\"b\"]") + block("b", "tarn_probe", "inputs = [\"a\"]"),
         "'a' -> 'b' -> 'a'"},
        {block("x", "tarn_probe", "inputs = [\"b\"]") + block("b", "tarn_probe", "inputs = [\"c\"]") +
             block("c", "tarn_probe", "inputs = [\"b\"]"),
         "'b' -> 'c' -> 'b'"},
        {block("self", "tarn_probe", "inputs = [\"self\"]"), "'self' -> 'self'"},
    };
    for (const auto& c : cases) {
        const auto r = run_model("steps = 1\n" + c.model);
        EXPECT_EQ(r.code, 1);
        // The space after the loop's text makes sure that the list of blocks ends there.
        EXPECT_NE(r.err.find(std::string("algebraic loop: ") + c.loop + " "), std::string::npos) << r.err;
        // Not even the header is printed: the order is worked out before the trace begins, so a
        // model with a loop leaves standard output empty.
        EXPECT_EQ(r.out, "");
    }
}

// ---- The trace ------------------------------------------------------------

TEST_F(Tarnsim, NumbersAreWrittenInShortestRoundTripForm) {
    // The values are chosen at the edges of the format. 5e-324 is the smallest positive double and
    // 1.7976931348623157e308 the largest, so both need their exact shortest digits to be read back
    // the same. A NaN loses its sign in the trace, and an integer written in hexadecimal comes out
    // in decimal: 0x123 is 256 + 32 + 3 = 291.
    const auto r = run_model("steps = 1\n" +
                             block("c", "constant",
                                   "value = [4294967295, -2147483648, nan, -nan, inf, -inf, 0.1, 5e-324, "
                                   "1.7976931348623157e308, -0.5, 0x123]\nlog = true"));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rows = csv(r.out);
    ASSERT_EQ(rows.size(), 2u);
    const std::vector<std::string> expected{"0",   "4294967295", "-2147483648", "nan",
                                            "nan", "inf",        "-inf",        "0.1",
                                            "5e-324", "1.7976931348623157e+308", "-0.5", "291"};
    EXPECT_EQ(rows[1], expected);
    // A port wider than one gives a column for each element, named block:port[element]. Column 0
    // is the time, so element 0 is in column 1 and the last of the 11 elements in column 11.
    EXPECT_EQ(rows[0][1], "c:0[0]");
    EXPECT_EQ(rows[0][11], "c:0[10]");
}

// A value the same to the bit as the row before is copied from it: a change
// of sign of zero, NaN and back, and a value held over rows each show.
TEST_F(Tarnsim, EachRowShowsItsOwnValuesWhetherTheyChangeOrHold) {
    const auto r = run_model("steps = 10\n" +
                             block("s", "sequence", "values = [0, -0.0, -0.0, 0, nan, nan, 1e5, 0.1, 0.1, 3]\nlog = true"));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rows = csv(r.out);
    ASSERT_EQ(rows.size(), 11u);
    // A comparison with == would go wrong here twice over: 0 equals -0, so the second row would be
    // copied as "0", and a NaN does not equal itself. Only a comparison of the bits tells these
    // apart. 1e5 comes out as 1e+05 because that has five characters and 100000 has six.
    const char* const expected[] = {"0", "-0", "-0", "0", "nan", "nan", "1e+05", "0.1", "0.1", "3"};
    for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(rows[k + 1][1], expected[k]) << "step " << k;
}

// No wire leads from send to fetch. Only their places in the file put send first, and so the frame
// can be fetched in the step that sent it; moving fetch up in the model would change the row. Both
// channels are opened earlier in the same step, for the same reason.
TEST_F(Tarnsim, ExtremeIdentifiersAndStatusWordsPassThroughTheBlocksExactly) {
    // A 29-bit identifier through send and fetch; a NaN channel handle
    // becomes -2147483648 and is refused with CAN_ILLEGAL_CHANNEL.
    const auto r = run_model(
        "steps = 1\n" + channel_81 + block("ch82", "constant", "value = 82") +
        block("open81", "tarn_open", "inputs = [\"ch\", \"kbit\", \"idmode\"]") +
        block("open82", "tarn_open", "inputs = [\"ch82\", \"kbit\", \"idmode\"]") +
        block("id", "constant", "value = 0x1FFFFFFF") + block("type", "constant", "value = 2") +
        block("data", "constant", "value = [255, 0, 0, 0, 0, 0, 0, 0]") + block("nan", "constant", "value = nan") +
        block("send", "tarn_send", "inputs = [\"ch\", \"id\", \"type\", \"type\", \"data\"]\nlog = true") +
        block("fetch", "tarn_fetch", "inputs = [\"ch82\"]\nlog = [1, 2, 3, 4]") +
        block("lost", "tarn_probe", "inputs = [\"nan\"]\nlog = [0]"));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rows = csv(r.out);
    ASSERT_EQ(rows.size(), 2u);
    // The columns follow the model's order of blocks, and for each block the ports its log names.
    // log = true takes every port of send, which has one, while fetch lists ports 1 to 4 and so
    // leaves out its status. A port of width 1 has no brackets. The data take columns 5 to 12,
    // which puts lost:0 in column 13.
    const std::vector<std::string> header{"time",       "send:0",     "fetch:1",    "fetch:2",    "fetch:3",
                                          "fetch:4[0]", "fetch:4[1]", "fetch:4[2]", "fetch:4[3]", "fetch:4[4]",
                                          "fetch:4[5]", "fetch:4[6]", "fetch:4[7]", "lost:0"};
    EXPECT_EQ(rows[0], header);
    EXPECT_EQ(rows[1][1], "0");
    // 0x1FFFFFFF is 2 to the power 29 less 1, or 536870911. The trace must show it in full digits
    // and not rounded to an exponent.
    EXPECT_EQ(rows[1][2], "536870911");
    EXPECT_EQ(rows[1][3], "2");
    // The length is 2 because the model wires the constant type to both the type and the length
    // input of send.
    EXPECT_EQ(rows[1][4], "2");
    EXPECT_EQ(rows[1][5], "255");
    EXPECT_EQ(rows[1][13], "256");
}

// Row k + 1 holds step k, whose time is k times 0.02 s: row 100 is step 99, at 1.98. The time has
// to be written as that decimal, without the digits that rounding in binary could add after many
// steps.
TEST_F(Tarnsim, TheTimeColumnIsTheExactDecimalOfEachStep) {
    const auto r = run_model("steps = 100\n" + block("c", "constant", "value = 1\nlog = true"));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rows = csv(r.out);
    ASSERT_EQ(rows.size(), 101u);
    EXPECT_EQ(rows[1][0], "0");
    EXPECT_EQ(rows[2][0], "0.02");
    EXPECT_EQ(rows[6][0], "0.1");
    EXPECT_EQ(rows[51][0], "1");
    EXPECT_EQ(rows[100][0], "1.98");
}

TEST_F(Tarnsim, StepsComeFromTheModelOrTheCommandLine) {
    struct Case {
        const char* what;
        std::string steps_line;
        std::vector<std::string> options;
        std::size_t rows;
        const char* last_time;
    };
    // A stop time runs each step whose time is not beyond it, step 0 included, so the count is the
    // whole steps in it plus one. 0.1 is 5 steps of 0.02 and gives 6 rows; 0.05 is 2.5 steps and
    // gives steps 0, 1 and 2. The double nearest 0.3 lies just below it, yet step 15 must run,
    // which makes 16. An option on the command line replaces what the model says, even when one
    // gives steps and the other a stop time.
    const Case cases[] = {
        {"steps", "steps = 3", {}, 3, "0.04"},
        {"stop_time includes the step at stop_time", "stop_time = 0.1", {}, 6, "0.1"},
        {"stop_time as written, not as the double below it", "stop_time = 0.3", {}, 16, "0.3"},
        {"stop_time between steps", "stop_time = 0.05", {}, 3, "0.04"},
        {"stop_time 0 runs step 0", "stop_time = 0", {}, 1, "0"},
        {"--steps over the model", "stop_time = 1", {"--steps", "2"}, 2, "0.02"},
        {"--stop-time over the model", "steps = 50", {"--stop-time=0.04"}, 3, "0.04"},
        {"no steps at all", "steps = 0", {}, 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = run_model(c.steps_line + "\n" + block("c", "constant", "value = 7\nlog = true"), c.options);
        ASSERT_EQ(r.code, 0) << c.what << "\n" << r.err;
        const auto rows = csv(r.out);
        ASSERT_EQ(rows.size(), c.rows + 1) << c.what;
        // With no steps the last row is the header, which is still written, so its first cell is
        // the word "time".
        EXPECT_EQ(rows.back()[0], c.rows == 0 ? "time" : c.last_time) << c.what;
    }
}

// A counter is at start + k times increment in step k, and a single increment serves all elements
// of start. For n this gives 10, 8, 6, 4 and 0.5, -1.5, -3.5, -5.5. Without keys it starts at 0
// and goes up by 1, as d shows. The sequence has two entries for four steps, so it gives [3, 4]
// from step 1 on.
TEST_F(Tarnsim, BuiltInBlocksFollowTheirRules) {
    const auto r = run_model("steps = 4\n" + block("s", "sequence", "values = [[1, 2], [3, 4]]\nlog = true") +
                             block("n", "counter", "start = [10, 0.5]\nincrement = -2\nlog = true") +
                             block("d", "counter", "log = true") +
                             // Elements that do not count hold what step 0 made of them: -0 + 0 is 0.
                             block("z", "counter", "start = [-0.0, 5, 7]\nincrement = [0, -0.0, 1]\nlog = true"));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rows = csv(r.out);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "s:0[0]", "s:0[1]", "n:0[0]", "n:0[1]", "d:0", "z:0[0]",
                                                 "z:0[1]", "z:0[2]"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"0", "1", "2", "10", "0.5", "0", "0", "5", "7"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"0.02", "3", "4", "8", "-1.5", "1", "0", "5", "8"}));
    // the sequence holds its last
    EXPECT_EQ(rows[4], (std::vector<std::string>{"0.06", "3", "4", "4", "-5.5", "3", "0", "5", "10"}));
}

TEST_F(Tarnsim, TheTraceGoesToTheOutFileAndNothingElseIsPrinted) {
    const fs::path out = dir / "trace.csv";
    const auto r = run_model("steps = 2\n" + block("c", "constant", "value = 1\nlog = true"), {"--out", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The whole file is compared, so this also holds the format to a header, one line per step and
    // a newline at the end, with nothing before or after.
    EXPECT_EQ(read_file(out), "time,c:0\n0,1\n0.02,1\n");
}

// ---- Examples -------------------------------------------------------------

std::vector<fs::path> examples() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(TARN_TEST_EXAMPLES_DIR))
        if (e.path().extension() == ".toml") files.push_back(e.path());
    // A directory is listed in no fixed order. Sorting makes the tests go through the examples the
    // same way each time, so the output of two runs can be compared.
    std::sort(files.begin(), files.end());
    return files;
}

TEST_F(Tarnsim, CheckPassesOnEveryExample) {
    // Without this a wrong or empty directory would give a loop of no turns, and the test would
    // pass having checked nothing.
    ASSERT_FALSE(examples().empty());
    for (const auto& file : examples()) {
        const auto r = run({"check", file.string()});
        EXPECT_EQ(r.code, 0) << file << "\n" << r.err;
        EXPECT_NE(r.out.find("sorted order: "), std::string::npos) << file;
        EXPECT_EQ(r.out.find("time,"), std::string::npos) << file << ": check runs no step";
    }
}

TEST_F(Tarnsim, CheckNamesEveryPortOfTarnsBlocksByWhatItCarries) {
    // As the README's table of blocks has them; built-in blocks by the names
    // they give their outputs.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"tarn_open", {"input 0: width 1, channel", "input 1: width 1, bit rate", "input 2: width 1, id mode",
                       "output 0: width 1, status"}},
        {"tarn_accept", {"input 0: width 1, channel", "input 1: width 1, filter from", "input 2: width 1, filter to",
                         "input 3: width 1, filter mode", "output 0: width 1, status"}},
        {"tarn_send", {"input 0: width 1, channel", "input 1: width 1, identifier", "input 2: width 1, type",
                       "input 3: width 1, length", "input 4: width 8, data 0 to 7", "output 0: width 1, status"}},
        {"tarn_probe", {"input 0: width 1, channel", "output 0: width 1, status"}},
        {"tarn_fetch", {"input 0: width 1, channel", "output 0: width 1, status", "output 1: width 1, identifier",
                        "output 2: width 1, type", "output 3: width 1, length", "output 4: width 8, data 0 to 7"}},
        {"tarn_clear", {"input 0: width 1, channel", "output 0: width 1, status"}},
        {"constant", {"output 0: width 1, value"}},
        {"counter", {"output 0: width 8, count 0 to 7"}},
    };
    // The example must hold at least one block of every type in the table above, or the search at
    // the end finds nothing for it. The widths in the table for built-in blocks are those this
    // example gives them, such as 8 for the counter.
    const auto r = run({"check", std::string(TARN_TEST_EXAMPLES_DIR) + "/all_blocks.toml"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The first block of each type: its port lines up to ", direct", ", from"
    // or ", logged".
    std::vector<std::pair<std::string, std::vector<std::string>>> listed;
    // Says whether the port lines now being read belong to a block whose type is new. It changes
    // only at a block's line, so the ports of a second block of a type are skipped up to the next
    // block.
    bool taking = false;
    for (const auto& line : split(r.out, '\n')) {
        const auto open = line.find(" (");
        // A block's line begins with a digit and has its type after " (" and before a comma. The
        // cast is needed because isdigit is undefined for a negative char, which any byte above
        // 127 may be.
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) && open != std::string::npos) {
            // The type starts two characters after the position found, past the space and the
            // bracket. For " (tarn_open," the comma is 11 characters on, and 11 less 2 gives the 9
            // letters of the name.
            const std::string type = line.substr(open + 2, line.find(',', open) - open - 2);
            // The list is searched before the new type is added to it; the other way round each
            // type would find itself and no ports would be taken.
            taking = std::none_of(listed.begin(), listed.end(), [&](const auto& l) { return l.first == type; });
            if (taking) listed.push_back({type, {}});
        } else if (taking && (line.starts_with("   input ") || line.starts_with("   output "))) {
            std::string port = line.substr(3);
            // Each turn cuts the text at one of the endings, and a line without that ending stays
            // whole, since find then gives npos. After three turns the text ends at the earliest
            // of them, whatever their order in the line.
            for (const char* end : {", direct", ", from", ", logged"}) port = port.substr(0, port.find(end));
            listed.back().second.push_back(port);
        }
    }
    // Not a structured binding: clang 14 takes none into a lambda.
    for (const auto& block_ports : expected) {
        const std::string& type = block_ports.first;
        const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& l) { return l.first == type; });
        // An ASSERT, because the next line reads through the iterator and the end has nothing to
        // read.
        ASSERT_NE(found, listed.end()) << type << "\n" << r.out;
        EXPECT_EQ(found->second, block_ports.second) << type;
    }
}

TEST_F(Tarnsim, ExamplesReproduceTheirGoldenTraces) {
    // Examples without a golden trace are passed over, so the test counts those it did compare. If
    // the golden files were moved or renamed, the count would stay 0 and the last line would fail
    // instead of the test passing on nothing.
    int goldens = 0;
    for (const auto& file : examples()) {
        auto golden = file;
        golden.replace_extension(".csv");
        if (!fs::exists(golden)) continue;
        ++goldens;
        const auto out = dir / "trace.csv";
        const auto r = run({"run", file.string(), "--out", out.string()});
        ASSERT_EQ(r.code, 0) << file << "\n" << r.err;
        // The text must match to the character, so a change in how a number is written shows here
        // as well as a change in its value.
        EXPECT_EQ(read_file(out), read_file(golden)) << file;
    }
    EXPECT_GE(goldens, 1);
}

// ---- Bad input ------------------------------------------------------------

// Each model marks the line the message must name with "# <-"; without a
// mark the message names no line.
TEST_F(Tarnsim, EveryMistakeInAModelIsOneLineWithFileAndLine) {
    struct Case {
        const char* what;
        std::string model;
        const char* message;
    };
    const std::string c = block("c", "constant", "value = 81");
    // When a case is added, the mark goes on the line the program must name, which for something
    // absent, such as a missing type or value, is the line of the block's [[block]]. Some mistakes
    // appear twice because two parts of one long message are checked.
    const Case cases[] = {
        {"TOML syntax", "steps = 1\n[[block]]\nname = \"c\" type = \"constant\"   # <-\n", "TOML syntax: "},
        {"an unknown top-level key", "steps = 1\nstep = 2   # <-\n" + c, "unknown key 'step'"},
        {"an unknown block key", "steps = 1\n" + block("c", "constant", "value = 1\nvalues = 2   # <-"),
         "unknown key 'values' in block 'c' (constant)"},
        {"a deliverable's unknown key", "steps = 1\n" + c + block("p", "tarn_probe", "inputs = [\"c\"]\nvalue = 1   # <-"),
         "unknown key 'value' in block 'p' (tarn_probe)"},
        {"an unknown block type", "steps = 1\n" + block("x", "tarn_nope   # <-"), ""},
        {"a misspelled deliverable", "steps = 1\n[[block]]\nname = \"x\"\ntype = \"tarn_sned\"   # <-\n",
         "(built-in types: constant, sequence, counter, replay, fmu); did you mean 'tarn_send'?"},
        {"a built-in type in the wrong case", "steps = 1\n[[block]]\nname = \"x\"\ntype = \"Counter\"   # <-\n",
         "unknown block type 'Counter'"},
        {"a built-in type in the wrong case", "steps = 1\n[[block]]\nname = \"x\"\ntype = \"Counter\"   # <-\n",
         "; did you mean 'counter'?"},
        {"a misspelled built-in type with its key",
         "steps = 1\n[[block]]\nname = \"k\"\ntype = \"Constant\"   # <-\nvalue = 1\n",
         "block 'k': unknown type 'Constant' with the built-in key 'value'; did you mean 'constant'?"},
        {"a misspelled key", "steps = 1\n" + block("k", "constant", "vlaue = 1   # <-"),
         "unknown key 'vlaue' in block 'k' (constant); did you mean 'value'? (known: "},
        {"a misspelled top-level key", "stpes = 1   # <-\n" + c, "unknown key 'stpes' in the model; did you mean 'steps'?"},
        {"a type that is a path", "steps = 1\n[[block]]\nname = \"x\"\ntype = \"../bin/tarn_open\"   # <-\n",
         "type '../bin/tarn_open' is not a plain identifier"},
        {"a type with an extension", "steps = 1\n[[block]]\nname = \"x\"\ntype = \"tarn_open.mexa64\"   # <-\n",
         "is not a plain identifier"},
        {"a duplicate block name", "steps = 1\n" + c + "[[block]]\nname = \"c\"   # <-\ntype = \"constant\"\nvalue = 1\n",
         "duplicate block name 'c' (first at line 2)"},
        {"an input naming an unknown block",
         "steps = 1\n" + c + block("p", "tarn_probe", "inputs = [\n  \"nope\",   # <-\n]"),
         "block 'p' (tarn_probe): input 0 (channel) names no block 'nope'"},
        {"an input naming an unknown port", "steps = 1\n" + c + block("p", "tarn_probe", "inputs = [\"c:1\"]   # <-"),
         "input 0 (channel): block 'c' has no output port 1 (it has 1)"},
        {"an input that is no source", "steps = 1\n" + c + block("p", "tarn_probe", "inputs = [\"c:x\"]   # <-"),
         "input 0 is 'c:x', not \"block\" or \"block:port\""},
        {"too few inputs", "steps = 1\n" + c + block("o", "tarn_open", "inputs = [\"c\", \"c\"]   # <-"),
         "block 'o' (tarn_open): has 3 input ports (channel, bit rate, id mode); the model wires 2"},
        {"too many inputs", "steps = 1\n" + c + block("s", "tarn_send", "inputs = [\"c\", \"c\", \"c\", \"c\", \"c\", \"c\"]   # <-"),
         "block 's' (tarn_send): has 5 input ports (channel, identifier, type, length, data[8]); the model wires 6"},
        {"no inputs at all", "steps = 1\n[[block]]   # <-\nname = \"p\"\ntype = \"tarn_probe\"\n",
         "has 1 input port (channel); the model wires 0"},
        {"inputs to a built-in block", "steps = 1\n" + c + block("k", "constant", "value = 1\ninputs = [\"c\"]   # <-"),
         "block 'k' (constant): has 0 input ports; the model wires 1"},
        {"a width that differs",
         "steps = 1\n" + c + block("s", "tarn_send", "inputs = [\"c\", \"c\", \"c\", \"c\",\n  \"c\"]   # <-"),
         "block 's' (tarn_send): input 4 (data) is 8 wide, but its source 'c' is 1 wide"},
        {"an output port taken for an element",
         "steps = 1\n" + block("fargs", "constant", "value = [81, 0, 0, 2]") +
             block("p", "tarn_probe", "inputs = [\"fargs:0\"]   # <-"),
         "input 0 (channel) is 1 wide, but its source 'fargs:0' is 4 wide (':0' names output port 0 of 'fargs', not "
         "an element of it)"},
        {"steps and stop_time", "steps = 1\nstop_time = 1   # <-\n" + c, "give steps or stop_time, not both"},
        {"neither steps nor stop_time", c, "neither steps nor stop_time"},
        {"a negative stop_time", "stop_time = -0.02   # <-\n" + c, "stop_time must be a number of seconds"},
        {"steps that are no whole number", "steps = 2.5   # <-\n" + c, "steps must be a whole number"},
        {"a block without a type", "steps = 1\n[[block]]   # <-\nname = \"x\"\n", "block 'x' has no type"},
        {"a block without a name", "steps = 1\n[[block]]   # <-\ntype = \"constant\"\n", "a block without a name"},
        {"a block name with a separator", "steps = 1\n[[block]]\nname = \"a:b\"   # <-\ntype = \"constant\"\n",
         "block name 'a:b' is not allowed"},
        {"no blocks", "steps = 1\n", "the model has no blocks"},
        {"a single [block] table", "steps = 1\n[block]   # <-\nname = \"c\"\n", "block must be an array of tables"},
        {"a constant without a value", "steps = 1\n[[block]]   # <-\nname = \"k\"\ntype = \"constant\"\n",
         "block 'k': needs 'value'"},
        {"a value that is no number", "steps = 1\n" + block("k", "constant", "value = \"81\"   # <-"),
         "'value' must be a number or a non-empty array of numbers"},
        {"an integer a double cannot hold", "steps = 1\n" + block("k", "constant", "value = 9007199254740993   # <-"),
         "beyond 2^53"},
        {"a sequence of unequal widths",
         "steps = 1\n" + block("s", "sequence", "values = [\n  [1, 2],\n  [3],   # <-\n]"),
         "'values' element 1 has width 1; the first has width 2"},
        {"counter widths that differ", "steps = 1\n" + block("n", "counter", "start = [1, 2]\nincrement = [1, 2, 3]   # <-"),
         "'start' has width 2 and 'increment' width 3"},
        {"a log port the block lacks", "steps = 1\n" + c + block("p", "tarn_probe", "inputs = [\"c\"]\nlog = [0, 1]   # <-"),
         "log names output port 1, but it has 1"},
        {"a log port listed twice", "steps = 1\n" + block("k", "constant", "value = 1\nlog = [0, 0]   # <-"),
         "log lists port 0 twice"},
        {"an atom with a bad count", "steps = 1\n[atoms]\nLegacyCAN_USB_Client = -1   # <-\n" + c,
         "atom 'LegacyCAN_USB_Client': references must be a whole number"},
        {"dialog parameters a block refuses",
         "steps = 1\n" + c + "[[block]]   # <-\nname = \"p\"\ntype = \"tarn_probe\"\ninputs = [\"c\"]\nparameters = [1]\n",
         "block 'p' (tarn_probe) declared nothing in mdlInitializeSizes: it takes 0 dialog parameters and the model "
         "gives 1"},
    };
    for (const auto& k : cases) {
        const fs::path model = write("bad.toml", k.model);
        const fs::path out = dir / "trace.csv";
        // The loop ends by checking that there is no trace file, so one left over from the case
        // before must go first.
        fs::remove(out);
        const auto r = run({"run", model.string(), "--out", out.string()});
        // Lines count from 1 and 0 means that no mark was found. In that case the expected prefix
        // is the file name and a colon alone; otherwise the line number stands between them, as in
        // "bad.toml:3: ".
        int line = 0;
        const auto lines = split(k.model, '\n');
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find("# <-") != std::string::npos) line = static_cast<int>(i) + 1;
        const std::string prefix = model.string() + (line > 0 ? ":" + std::to_string(line) : "") + ": ";
        EXPECT_EQ(r.code, 1) << k.what;
        // rfind with position 0 can match only at the very start, so this asks whether the message
        // begins with the prefix.
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << k.what << ": wanted " << prefix << "\n" << r.err;
        // An empty expected text is found in any message. Such a case checks only the place and
        // that there is one line.
        EXPECT_NE(r.err.find(k.message), std::string::npos) << k.what << "\n" << r.err;
        // The first newline must be the last character. For an empty message both sides are npos
        // and the test holds, so it needs the check of the prefix beside it to show that something
        // was said.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << k.what << ": one line\n" << r.err;
        EXPECT_FALSE(fs::exists(out)) << k.what << ": no step may run";
    }
}

TEST_F(Tarnsim, AnUnknownTypeSaysWhereDeliverablesWereLookedFor) {
    const auto r = run({"run", write("m.toml", "steps = 1\n" + block("x", "tarn_nope")).string(), "--blocks",
                        TARN_TEST_FIXTURE_BLOCKS});
    EXPECT_EQ(r.code, 1);
    // The text stops at the dot after the second tarn_nope because the file extension that follows
    // differs between platforms.
    EXPECT_NE(r.err.find("unknown block type 'tarn_nope': no built-in type of that name and no tarn_nope."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(fs::path(TARN_TEST_FIXTURE_BLOCKS).string()), std::string::npos) << r.err;
}

TEST_F(Tarnsim, DeliverablesComeOnlyFromTheBlockDirectory) {
    // The fixture directory holds no tarn_probe.
    const auto model = write("m.toml", "steps = 1\n" + block("c", "constant", "value = 81") +
                                           block("p", "tarn_probe", "inputs = [\"c\"]"));
    // The same model passes with the default directory. This shows that the model is sound, so the
    // refusal below can only come from the other block directory.
    EXPECT_EQ(run({"check", model.string()}).code, 0);
    const auto r = run({"check", model.string(), "--blocks", TARN_TEST_FIXTURE_BLOCKS});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("unknown block type 'tarn_probe'"), std::string::npos) << r.err;
}

// Tests of block files that must not load. They build a block directory in the scratch directory,
// or use the one with fixtures, and look at what check says about a model whose second block has
// the type in question. Check loads the deliverables but runs no step, so a refusal here is one at
// loading.
class TarnsimRefused : public Tarnsim {
protected:
    // A block directory holding the deliverable under another name, and the
    // libraries it imports unless without_libraries.
    fs::path blocks_with(const std::string& block, const std::string& as, bool with_libraries) {
        const fs::path blocks = dir / "blocks";
        fs::create_directories(blocks);
        const fs::path from = fs::path(TARN_TEST_TARNSIM).parent_path() / block;
        // copy_file without options throws if the target exists. A test can therefore build a
        // given block only once, and one that wants to look at the same directory again must pass
        // its path and not call this a second time.
        fs::copy_file(from.string() + extension(), blocks / (as + extension()));
        // The libraries go in under their own names, next to the block, where a block that imports
        // them can find them.
        if (with_libraries)
            for (const auto& library : split(TARN_TEST_LIBRARIES, ','))
                fs::copy_file(library, blocks / fs::path(library).filename());
        return blocks;
    }
    static std::string extension() {
#if defined(_WIN32)
        return ".mexw64";
#else
        return ".mexa64";
#endif
    }
    // The model names the type at line 9.
    Result check(const std::string& type, const fs::path& blocks) {
        const auto model = write("m.toml", "steps = 1\n" + block("c", "constant", "value = 81") +
                                               "[[block]]\nname = \"p\"\ntype = \"" + type + "\"\n" +
                                               "inputs = [\"c\"]\n");
        return run({"check", model.string(), "--blocks", blocks.string()});
    }
};

TEST_F(TarnsimRefused, ADeliverableUnderAnotherNameNamesBoth) {
    // The libraries are copied too. Without them loading would fail before the names could be
    // compared, and the message would be a different one.
    const auto r = check("tarn_renamed", blocks_with("tarn_probe", "tarn_renamed", true));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(":9: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("loaded as 'tarn_renamed', but this deliverable is 'tarn_probe'"), std::string::npos)
        << r.err;
}

TEST_F(TarnsimRefused, ADeliverableWithoutItsAdapterLibraryDoesNotLoad) {
#if defined(_WIN32)
    // Windows searches the program's own directory too: a tarnsim.exe beside
    // no adapter library.
    fs::create_directories(dir / "host");
    // Set before check is called, since run takes the program from this member each time.
    tarnsim_program = dir / "host" / fs::path(TARN_TEST_TARNSIM).filename();
    fs::copy_file(TARN_TEST_TARNSIM, tarnsim_program);
#endif
    // The block has its right name here, so the missing library is the only thing left to complain
    // about.
    const auto r = check("tarn_probe", blocks_with("tarn_probe", "tarn_probe", false));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(":9: block 'p': block 'tarn_probe' ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("does not load"), std::string::npos) << r.err;
#if defined(_WIN32)
    const std::string adapter = "CanAdapter.dll";
#else
    const std::string adapter = "libCanAdapter.so";
#endif
    EXPECT_NE(r.err.find(adapter), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("stand-in"), std::string::npos) << "no stand-in to point at\n" << r.err;
    // As in the Windows package: the stand-in in a folder of its own beside
    // the blocks' (stand-in/ beside bin/), which the message points at.
    fs::create_directories(dir / "stand-in");
    // The first library in the list is the adapter library, so the order in which the build passes
    // them matters. It is copied under the name the block asks for on this platform.
    fs::copy_file(split(TARN_TEST_LIBRARIES, ',')[0], dir / "stand-in" / adapter);
    // The block directory is the one made above, still without the library. Only the folder beside
    // it is new, so the check fails as before and what the message gains is the hint.
    const auto hinted = check("tarn_probe", dir / "blocks");
    EXPECT_EQ(hinted.code, 1);
    const std::string stand_in = (fs::path("stand-in") / adapter).string();
    EXPECT_NE(hinted.err.find("; the stand-in adapter library is "), std::string::npos) << hinted.err;
    EXPECT_NE(hinted.err.find(stand_in + ": copied into "), std::string::npos) << hinted.err;
    EXPECT_NE(hinted.err.find("blocks, it runs these blocks on its virtual bus, where the vendor's " + adapter +
                              " would drive an adapter\n"),
              std::string::npos)
        << hinted.err;
}

TEST_F(TarnsimRefused, ADeliverableForAnotherApiVersionIsRefused) {
    const auto r = check("tarn_old_api", TARN_TEST_FIXTURE_BLOCKS);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(":9: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("requires API release 131465 / 0x06000000; this host offers 131466 / 0x07000000"),
              std::string::npos)
        << r.err;
}

TEST_F(TarnsimRefused, ADeliverableWhoseEntryPointIsDataIsNotAMexFile) {
    // Each fixture exports, under the name of a function the host would call, something that is
    // data. The type is paired with the name the message must give. The program has to notice this
    // before it calls the address, or it would crash and the exit code would not be 1.
    for (const auto& [type, entry] : {std::pair{"tarn_data_version", "mexfilerequiredapiversion"},
                                      std::pair{"tarn_data_entry", "mexFunction"}}) {
        const auto r = check(type, TARN_TEST_FIXTURE_BLOCKS);
        EXPECT_EQ(r.code, 1) << type << ": refused, not crashed (-1)";
        EXPECT_NE(r.err.find(":9: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string(" is not a MEX file: its ") + entry + " is not a function"), std::string::npos)
            << r.err;
    }
}

TEST_F(Tarnsim, AMissingModelFileIsALoadError) {
    const auto r = run({"run", (dir / "none.toml").string()});
    // A file that cannot be loaded ends with 1, as other trouble with a model does. The status 2
    // is for a command line that is wrong in itself.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("none.toml: no such model file"), std::string::npos) << r.err;
}

// An output never writes over an input or another output, however the
// names are spelled: refused before anything is opened or any step runs.
TEST_F(Tarnsim, AnOutputNamingAnInputOrTheOtherOutputIsRefusedBeforeAnyStep) {
    const std::string text = "steps = 3\n" + block("c", "constant", "value = 1\nlog = true");
    const auto model = write("m.toml", text);
    const auto model_log = write("model.log", text);  // a model may have any name
    const auto recorded = write("recorded.log", "(1.000000) can0 123#11\n");
    const auto replay_model =
        write("replay.toml", text + block("r", "replay", "file = \"recorded.log\"\nchannel = 83"));
    const auto out = (dir / "out.log").string();  // a trace may have any name, a bus log .log or .asc
    // The same file as out by another spelling. Neither exists yet when the first case runs, so
    // the program cannot rely on comparing two open files and has to work out where each name
    // leads. The directory sub must be there for the path to be followed.
    const auto other = (dir / "sub" / ".." / "out.log").string();
    fs::create_directories(dir / "sub");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // The first three can be told from the command line and end with 2. The others need the model
    // to be read first, since only the model says what its replay block reads, so they end with 1
    // and name the block's line.
    std::vector<Case> cases = {
        {{"run", model.string(), "--out", out, "--bus-log", other}, 2,
         "tarnsim: --out and --bus-log name the same file '" + out + "' (see tarnsim --help)\n"},
        {{"run", model.string(), "--out", model.string()}, 2,
         "tarnsim: --out names the model file '" + model.string() + "', which the run reads (see tarnsim --help)\n"},
        {{"run", model_log.string(), "--bus-log", (dir / "sub" / ".." / "model.log").string()}, 2,
         "tarnsim: --bus-log names the model file '" + (dir / "sub" / ".." / "model.log").string() +
             "', which the run reads (see tarnsim --help)\n"},
        {{"run", replay_model.string(), "--bus-log", recorded.string()}, 1,
         replay_model.string() + ":8: block 'r' (replay) reads '" + recorded.string() +
             "', which --bus-log names: the run would write over it\n"},
        {{"run", replay_model.string(), "--out", recorded.string()}, 1,
         replay_model.string() + ":8: block 'r' (replay) reads '" + recorded.string() +
             "', which --out names: the run would write over it\n"},
        {{"run", replay_model.string(), "--report", recorded.string()}, 1,
         replay_model.string() + ":8: block 'r' (replay) reads '" + recorded.string() +
             "', which --report names: the run would write over it\n"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.message;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        // The inputs are read back byte for byte after every case: a refusal that came after the
        // output was opened would have emptied one of them.
        EXPECT_EQ(files::read(model), text);
        EXPECT_EQ(files::read(model_log), text);
        EXPECT_EQ(files::read(recorded), "(1.000000) can0 123#11\n");
        EXPECT_FALSE(fs::exists(out)) << "nothing was opened";
    }
    // A deliverable, here a copy in a block directory of the test's own, is
    // read by the run too, and loaded: written over, it would crash the host.
    const fs::path blocks = dir / "blocks";
    fs::create_directories(blocks);
    const std::string probe = std::string("tarn_probe") + TARN_TEST_MEX_SUFFIX;
    fs::copy_file(fs::path(TARN_TEST_TARNSIM).parent_path() / probe, blocks / probe);
    for (const auto& library : split(TARN_TEST_LIBRARIES, ','))
        fs::copy_file(library, blocks / fs::path(library).filename());
    const auto probe_model = write("probe.toml", "steps = 3\n" + block("c", "constant", "value = 81") +
                                                     block("p", "tarn_probe", "inputs = [\"c\"]\nlog = true"));
    const std::string deliverable = files::read(blocks / probe);
    for (const char* option : {"--out", "--report"}) {
        const auto refused =
            run({"run", probe_model.string(), "--blocks", blocks.string(), option, (blocks / probe).string()});
        EXPECT_EQ(refused.code, 1) << option << ": " << refused.err;
        EXPECT_EQ(refused.err, probe_model.string() + ":9: block 'p' (tarn_probe) reads '" + (blocks / probe).string() +
                                   "', which " + option + " names: the run would write over it\n");
        EXPECT_EQ(files::read(blocks / probe), deliverable);
    }
    // So is the adapter library the deliverable loaded beside it.
    const fs::path adapter = blocks / fs::path(split(TARN_TEST_LIBRARIES, ',')[0]).filename();
    const std::string library = files::read(adapter);
    const auto refused = run({"run", probe_model.string(), "--blocks", blocks.string(), "--out", adapter.string()});
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_EQ(refused.err, "tarnsim: --out names '" + adapter.string() +
                               "', a library this program has loaded: it would write over it\n");
    EXPECT_EQ(files::read(adapter), library);

    // The other side of the rule: here the trace and the bus log are different files, and the odd
    // spelling of the second is no reason to refuse it.
    const auto r = run({"run", model.string(), "--out", (dir / "out.csv").string(), "--bus-log", other});
    EXPECT_EQ(r.code, 0) << "two files: " << r.err;
#if !defined(_WIN32)
    // A hard link is the same file by another name; devices take any number.
    fs::create_hard_link(model, dir / "link.toml");
    // No spelling of the two paths makes them alike, so the program must compare the files
    // themselves. The model is still whole for the next line, which runs it.
    EXPECT_EQ(run({"run", model.string(), "--out", (dir / "link.toml").string()}).code, 2);
    EXPECT_EQ(run({"run", model.string(), "--out", "/dev/null"}).code, 0);
    // Two outputs on the null device, one through a link of the test's own.
    fs::create_symlink("/dev/null", dir / "null.log");
    const auto both = run({"run", model.string(), "--out", "/dev/null", "--bus-log", (dir / "null.log").string()});
    EXPECT_EQ(both.code, 0) << both.err;
#endif
}

TEST_F(Tarnsim, AModelFileLargerThanTheLimitIsRefusedUnparsed) {
    const std::string model = "steps = 1\n" + block("c", "constant", "value = 1\nlog = true");
    const std::size_t limit = std::size_t{16} << 20;
    // The padding brings the file to one byte more than the limit, 16777217 bytes. Blank lines are
    // valid TOML, so the size is the only reason to refuse it.
    std::vector<std::string> files{write("larger.toml", model + std::string(limit - model.size() + 1, '\n')).string()};
#if !defined(_WIN32)
    files.push_back("/dev/zero");  // which would grow without end
#endif
    for (const auto& file : files) {
        const auto r = run({"check", file});
        EXPECT_EQ(r.code, 1) << file;
        EXPECT_EQ(r.err, file + ": is larger than 16 MiB, the most a model file may hold\n");
    }
}

TEST_F(Tarnsim, AStopTimeOutOfRangeOnTheCommandLineIsToldTheRange) {
    const std::string m = write("m.toml", "steps = 1\n" + block("c", "constant", "value = 1")).string();
    const auto r = run({"run", m, "--stop-time", "1e300"});
    EXPECT_EQ(r.code, 2);
    // 1e300 is a proper number, so the message has to give the range and not merely say that a
    // number is wanted. The argument is quoted as it was typed.
    EXPECT_EQ(r.err, "tarnsim: --stop-time takes a number of seconds from 0 to 19999999999999.98, not '1e300' (see "
                     "tarnsim --help)\n");
}

TEST_F(Tarnsim, UsageErrorsExitWithTwo) {
    const std::string m = write("m.toml", "steps = 1\n" + block("c", "constant", "value = 1")).string();
    // The model is a good one, so each failure comes from the command line. The values of status
    // go one past each end: 4294967296 is 2 to the power 32, one more than an unsigned word holds,
    // and -2147483649 is one less than a signed word holds. An option given twice, a flag with a
    // value, and an option of another command are mistakes as well.
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate", m},
        {"run"},
        {"run", m, m},
        {"run", m, "--bogus"},
        {"run", m, "--steps"},
        {"run", m, "--steps", "-1"},
        {"run", m, "--steps", "3x"},
        {"run", m, "--steps", "3", "--stop-time", "1"},
        {"run", m, "--stop-time", "nan"},
        {"run", m, "--stop-time", "-1"},
        {"run", m, "--realtime=yes"},
        {"run", m, "--out", "a.csv", "--out", "b.csv"},
        {"run", m, "--out", ""},
        {"check", m, "--blocks", ""},
        {"check", m, "--out", "a.csv"},
        {"check", m, "--steps", "2"},
        {"status"},
        {"status", "1", "2"},
        {"status", "12x"},
        {"status", "0x"},
        {"status", "4294967296"},
        {"status", "0x100000000"},
        {"status", "-2147483649"},
        {"status", "1.5"},
    };
    for (const auto& args : cases) {
        const auto r = run(args);
        // The arguments are joined for the failure text, as the loop has no names for its cases.
        std::string shown;
        for (const auto& a : args) shown += " " + a;
        EXPECT_EQ(r.code, 2) << shown << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("tarnsim: ", 0), 0u) << shown << "\n" << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, "") << shown;
    }
#if !defined(_WIN32)
    // Names as given, line breaks and all, still make one line.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"run", m, "--steps", "1\n2"},
                                                 std::vector<std::string>{"run", m, "--bogus\nline"}}) {
        // The names are repeated in the message, so a line break inside one would split it in two
        // unless it were shown in another way.
        const auto r = run(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
#endif
    for (const char* word : {"--help", "-h", "help"}) {
        const auto help = run({word});
        EXPECT_EQ(help.code, 0) << word;
        EXPECT_EQ(help.out.rfind("usage: tarnsim run MODEL", 0), 0u) << word << "\n" << help.out;
    }
}

TEST_F(Tarnsim, BareTarnsimPrintsTheUsage) {
    const auto r = run({});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // Both runs must print the same text; they differ only in the stream and the exit status.
    // Asking for help is a success, while giving no command is a usage error.
    EXPECT_EQ(r.err, run({"--help"}).out) << "the usage, on standard error as for a usage error";
}

// A mistyped command or option is told the one it most likely meant, as a
// model's mistyped key is; what is near nothing is only unknown.
TEST_F(Tarnsim, AMistypedOptionOrCommandGetsADidYouMean) {
    const std::string m = write("m.toml", "steps = 1\n" + block("c", "constant", "value = 1")).string();
    // Two kinds of case are mixed here. A near miss must get the name it is close to, with or
    // without a value attached by "=", in the wrong case, with one dash too few or with an
    // underscore for a dash. A word near nothing gets only the pointer to the help.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"run", m, "--stpes", "3"}, "unknown option '--stpes'; did you mean '--steps'?"},
        {{"run", m, "--stpes=3"}, "unknown option '--stpes'; did you mean '--steps'?"},
        {{"run", m, "-steps", "3"}, "unknown option '-steps'; did you mean '--steps'?"},
        {{"run", m, "--stop_time", "1"}, "unknown option '--stop_time'; did you mean '--stop-time'?"},
        {{"run", m, "--Out", "t.csv"}, "unknown option '--Out'; did you mean '--out'?"},
        {{"run", m, "--realtmie"}, "unknown option '--realtmie'; did you mean '--realtime'?"},
        {{"run", m, "--buslog", "b.log"}, "unknown option '--buslog'; did you mean '--bus-log'?"},
        {{"run", m, "--bus-log-bsae", "wall"}, "unknown option '--bus-log-bsae'; did you mean '--bus-log-base'?"},
        {{"run", m, "--reprot", "p.html"}, "unknown option '--reprot'; did you mean '--report'?"},
        {{"run", m, "--sumary"}, "unknown option '--sumary'; did you mean '--summary'?"},
        {{"run", m, "--check-bound"}, "unknown option '--check-bound'; did you mean '--check-bounds'?"},
        {{"check", m, "--block", "."}, "unknown option '--block'; did you mean '--blocks'?"},
        {{"report", m, "--modle", m}, "unknown option '--modle'; did you mean '--model'?"},
        {{"run", m, "--frobnicate"}, "unknown option '--frobnicate' (see tarnsim --help)"},
        {{"rnu", m}, "unknown command 'rnu'; did you mean 'run'?"},
        {{"chekc", m}, "unknown command 'chekc'; did you mean 'check'?"},
        {{"--verison"}, "unknown command '--verison'; did you mean '--version'?"},
        {{"stauts", "1"}, "unknown command 'stauts'; did you mean 'status'?"},
        {{"frobnicate", m}, "unknown command 'frobnicate' (see tarnsim --help)"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.message << "\n" << r.err;
        // Only the start of the line is compared, so a case can stop at the question mark and
        // leave open what the message says after it.
        EXPECT_EQ(r.err.rfind(std::string("tarnsim: ") + c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

// "-" is standard output for every output, and standard output takes one:
// two there are refused before anything runs, and "-" is never a file.
TEST_F(Tarnsim, DashIsStandardOutputForEveryOutputAndTakesOne) {
    const std::string m = write("m.toml", "steps = 2\n" + block("c", "constant", "value = 1\nlog = true")).string();
    const std::string trace = (dir / "t.csv").string();
    const std::string log = (dir / "b.log").string();
    // A file of this name left by an earlier run would make the check at the end of the loop fail
    // for no reason of this run's.
    fs::remove("-");  // in the test's working directory, the build tree
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;  // what standard output begins with
        const char* err;
    };
    // The trace goes to standard output when no --out is given. That is why --bus-log - or
    // --report - alone is already one output too many, and why the message then asks for --out
    // FILE.
    const Case cases[] = {
        {{"run", m, "--out", "-"}, 0, "time,c:0\n0,1\n0.02,1\n", ""},
        {{"run", m, "--out", trace, "--report", "-"}, 0, "<!DOCTYPE html>", ""},
        {{"report", trace, "--out", "-"}, 0, "<!DOCTYPE html>", ""},
        {{"run", m, "--out", "-", "--bus-log", "-"}, 2, "",
         "tarnsim: --out - and --bus-log - would both go to standard output: give one of them a file (see tarnsim "
         "--help)\n"},
        {{"run", m, "--bus-log", "-"}, 2, "",
         "tarnsim: --bus-log - and the trace would both go to standard output: give --out FILE (see tarnsim --help)\n"},
        {{"run", m, "--report", "-"}, 2, "",
         "tarnsim: --report - and the trace would both go to standard output: give --out FILE (see tarnsim --help)\n"},
        {{"run", m, "--out", "-", "--report", "-", "--bus-log", log}, 2, "",
         "tarnsim: --out - and --report - would both go to standard output: give one of them a file (see tarnsim "
         "--help)\n"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << shown << "\n" << r.out.substr(0, 200);
        // The comparison above looks only at the start of the output, and an empty start fits
        // everything. For a refusal the output is therefore compared as a whole as well.
        if (c.code != 0) {
            EXPECT_EQ(r.out, "") << shown;
        }
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_FALSE(fs::exists("-")) << shown << ": no file named -";
    }
}

// A tarnsim built without reports, as the demo builds it, refuses a page
// before anything runs and says which build has them.
TEST_F(Tarnsim, ATarnsimWithoutReportsSaysWhichBuildHasThem) {
    const std::string m = write("m.toml", "steps = 1\n" + block("c", "constant", "value = 1\nlog = true")).string();
    const std::string trace = write("t.csv", "time,c:0\n0,1\n").string();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"run", m, "--report", (dir / "p.html").string()},
                                                 std::vector<std::string>{"report", trace}}) {
        // Started directly, because run would take the fixture's own tarnsim, which does have
        // reports. No bounds option is added for that reason, which does not matter as nothing
        // runs.
        const auto r = process::run(TARN_TEST_TARNSIM_WITHOUT_REPORTS, args);
        EXPECT_EQ(r.code, 1) << args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, "") << args[0] << ": nothing ran";
        EXPECT_EQ(text::without_carriage_returns(r.err),
                  "tarnsim: this tarnsim was built without reports (TARN_BUILD_REPORT=OFF, as the demo preset builds "
                  "it); the test workflow's build/dev/bin/tarnsim writes pages (cmake --workflow --preset test), or "
                  "configure with -DTARN_BUILD_REPORT=ON, which needs npm\n")
            << args[0];
        EXPECT_FALSE(fs::exists(dir / "p.html"));
        // The second command gives no --out, so the page is looked for under the trace's name too.
        EXPECT_FALSE(fs::exists(dir / "t.html"));
    }
}

TEST_F(Tarnsim, VersionIsTheProjectsOwn) {
    for (const char* word : {"--version", "-V"}) {
        const auto r = run({word});
        EXPECT_EQ(r.code, 0) << word;
        // The version is joined to the text by the compiler, so the whole line is compared, the
        // newline included.
        EXPECT_EQ(r.out, "tarnsim " TARN_TEST_VERSION "\n") << word;
        EXPECT_EQ(r.err, "") << word;
    }
}

// ---- Status words -----------------------------------------------------------

TEST_F(Tarnsim, StatusNamesEachBitOfAWord) {
    struct Case {
        const char* word;
        std::vector<std::string> lines;
    };
    // The first line gives the word in hexadecimal and as an unsigned number, and also as a signed
    // one when bit 31 is set. -2147483647 plus 2 to the power 32 is 2147483649, or 0x80000001,
    // which has bits 0 and 31. 0x22 is 0x20 + 0x02, so it has two lines, the lowest bit first.
    const Case cases[] = {
        {"0", {"0x00000000 = 0", "  0x00000000  CAN_OK                   done, no bit set"}},
        {"1024", {"0x00000400 = 1024", "  0x00000400  CAN_ALREADY_INITIALISED  the channel was initialised before"}},
        {"0x22",
         {"0x00000022 = 34", "  0x00000002  CAN_OVERRUN              the receive queue lost frames",
          "  0x00000020  CAN_RX_PENDING           more frames are queued"}},
        {"0X4000", {"0x00004000 = 16384", "  0x00004000  CAN_BAD_LENGTH           the length is above 8"}},
        // Traces show words with bit 31 set as negative numbers.
        {"-2147483647",
         {"0x80000001 = 2147483649 = -2147483647 as a signed word",
          "  0x00000001  CAN_RX_EMPTY             nothing queued to read",
          "  0x80000000  bit 31: no status word of tarn's"}},
        {"4294967295", {"0xFFFFFFFF = 4294967295 = -1 as a signed word"}},
        {"-0", {"0x00000000 = 0"}},
        {"0x00800000",
         {"0x00800000 = 8388608", "  0x00800000  CAN_BITRATE_MISMATCH     the interface runs at another bit rate"}},
    };
    for (const auto& c : cases) {
        const auto r = run({"status", c.word});
        EXPECT_EQ(r.code, 0) << c.word << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.word;
        const auto lines = split(r.out, '\n');
        // A case may list only the first lines of what is printed, as the one for 4294967295 does.
        // The program may print more lines, but there must be enough for the comparison below to
        // index.
        ASSERT_GE(lines.size(), c.lines.size()) << c.word << "\n" << r.out;
        for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(lines[i], c.lines[i]) << c.word;
    }
    // Every bit of a word has its line.
    EXPECT_EQ(split(run({"status", "0xFFFFFFFF"}).out, '\n').size(), 33u);
}

TEST_F(Tarnsim, CheckNamesTheOptionBitsOfEachBlock) {
    const auto r = run({"check", write("m.toml", "steps = 1\n" + block("c", "constant", "value = 81") +
                                                     block("p", "tarn_probe", "inputs = [\"c\"]")).string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // The bits can be checked by hand: 0x2 is bit 1, 0x80000 is bit 19 and 0x20000000 is bit 29,
    // and their sum is 0x20080002.
    EXPECT_NE(r.out.find("options 0x20080002 (bits 1, 19 and 29)\n"), std::string::npos) << r.out;
}

// The wiring names the ports of tarn's blocks by what they carry (the
// table of port meanings); a deliverable that is none of tarn's declares
// widths only, so its ports have numbers alone.
TEST_F(Tarnsim, AWiringMessageNamesNoPortOfADeliverableThatIsNoneOfTarns) {
    const auto other = run({"run",
                            write("o.toml", "steps = 1\n" + block("c", "constant", "value = 0") +
                                                block("bad", "tarn_overrun", "inputs = [\"c\"]"))
                                .string(),
                            "--blocks", TARN_TEST_FIXTURE_BLOCKS});
    EXPECT_EQ(other.code, 1);
    EXPECT_NE(other.err.find(":10: block 'bad' (tarn_overrun): has 2 input ports; the model wires 1\n"),
              std::string::npos)
        << other.err;
}

TEST_F(Tarnsim, PlacesThatCannotBeUsedAreOneLineErrorsAndNoStepRuns) {
    const std::string m = write("m.toml", "steps = 1\n" + block("c", "constant", "value = 1\nlog = true")).string();
    const std::string missing = (dir / "missing").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // These command lines are well formed and fail only when the place is used, so they end with 1
    // and not with 2. The third has a directory that does not exist and the fourth a directory
    // where a file is wanted. Only the start of each message is given, because the system's own
    // reason may follow.
    std::vector<Case> cases = {
        {{"run", m, "--blocks", missing}, "tarnsim: block directory '" + missing + "' is not a directory"},
        {{"check", m, "--blocks", m}, "tarnsim: block directory '" + m + "' is not a directory"},
        {{"run", m, "--out", missing + "/trace.csv"}, "tarnsim: cannot write '" + missing},
        {{"run", m, "--out", dir.string()}, "tarnsim: cannot write '" + dir.string()},
    };
#if !defined(_WIN32)
    // A line break in a name is shown as a question mark, which keeps the message to one line.
    cases.push_back({{"run", m, "--out", missing + "\nline/trace.csv"}, "tarnsim: cannot write '" + missing + "?line"});
    cases.push_back({{"run", m, "--blocks", missing + "\nline"}, "tarnsim: block directory '" + missing + "?line'"});
#endif
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.message << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.out, "") << c.message;
    }
}

// A file name of any length is shown by its first 4096 bytes: a name a
// script got wrong makes one line of a few kilobytes, not of its own size.
TEST_F(Tarnsim, AMessageShowsAPrefixOfALongFileName) {
    const std::string m = write("m.toml", "steps = 1\n" + block("c", "constant", "value = 1\nlog = true")).string();
    const std::string good = write("good.csv", "time,c:0\n0,1\n").string();
    const std::string t = (dir / "t.csv").string();
    // 20000 characters are far more than the message may show, and more than a file system takes
    // for one name, so none of these files can be opened or made.
    const std::string name = (dir / std::string(20000, 'n')).string();
    const std::vector<std::vector<std::string>> cases = {
        {"run", name + ".toml"},
        {"check", name + ".toml"},
        {"run", m, "--blocks", name},
        {"run", m, "--out", name},
        {"run", m, "--out", t, "--bus-log", name + ".log"},
        {"run", m, "--out", t, "--report", name + ".html"},
        {"report", name + ".csv"},
        {"report", good, "--bus-log", name + ".log", "--out", (dir / "p.html").string()},
        {"report", good, "--model", name + ".toml", "--out", (dir / "p.html").string()},
        {"report", good, "--out", name + ".html"},
    };
    for (const auto& args : cases) {
        const auto r = run(args);
        // The names are too long to print for a failure. The last argument but one is an option,
        // or the command itself when there are only two arguments, and tells the cases apart well
        // enough.
        SCOPED_TRACE(args[0] + " " + args[args.size() - 2]);
        EXPECT_NE(r.code, 0);
        // The allowance of 300 is for the words around the name.
        EXPECT_LT(r.err.size(), std::size_t{4096 + 300}) << r.err.substr(0, 300);
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err.substr(0, 300);
        // 4000 is a little under the 4096 shown, so the test does not depend on the exact place of
        // the cut. The start of the name includes the directory, which is the part that helps a
        // reader most.
        EXPECT_NE(r.err.find(name.substr(0, 4000)), std::string::npos) << r.err.substr(0, 300);
    }
}

#if !defined(_WIN32)
// Everything tarnsim writes to standard output and standard error goes
// through one writer, which says a failure: each of these exits 1.
TEST_F(Tarnsim, StandardOutputThatCannotBeWrittenIsSaid) {
    const std::string m = write("m.toml", "steps = 1\n" + block("c", "constant", "value = 1\nlog = true")).string();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--help"}, "tarnsim: cannot write the usage to standard output: No space left on device\n"},
        {{"help"}, "tarnsim: cannot write the usage to standard output: No space left on device\n"},
        {{"--version"}, "tarnsim: cannot write the version to standard output: No space left on device\n"},
        {{"status", "1024"}, "tarnsim: cannot write the status word to standard output: No space left on device\n"},
        {{"check", m}, "tarnsim: cannot write the description to standard output: No space left on device\n"},
        {{"run", m}, "tarnsim: cannot write the trace: No space left on device\n"},
        {{"report", write("t.csv", "time,c:0\n0,1\n").string(), "--out", "-"},
         "tarnsim: cannot write the page to standard output: No space left on device\n"},
    };
    for (const auto& c : cases) {
        // /dev/full accepts being opened and fails each write with "No space left on device". The
        // error therefore comes from the write, or from the last flush, and not from the opening,
        // and the program must look at the result of both.
        process::Options full;
        full.out = process::file("/dev/full");
        const auto r = process::run(tarnsim_program, c.args, full);
        EXPECT_EQ(r.code, 1) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(r.err, c.message) << c.args[0];
    }
    // What standard error cannot take is said nowhere, but the exit status
    // tells: the summary asked for, a usage error's line.
    process::Options full_errors;
    full_errors.err = process::file("/dev/full");
    // The summary is what this run was asked to print on standard error. As it cannot be, the run
    // ends with 1, although the trace on standard output is complete. The next run has nothing to
    // print there and ends with 0. A usage error keeps its own status of 2 even though its line is
    // lost.
    const auto summary = process::run(tarnsim_program, {"run", m, "--summary"}, full_errors);
    EXPECT_EQ(summary.code, 1);
    EXPECT_EQ(csv(summary.out).size(), 2u) << "the trace is whole";
    EXPECT_EQ(process::run(tarnsim_program, {"run", m}, full_errors).code, 0) << "nothing to say";
    EXPECT_EQ(process::run(tarnsim_program, {"run", m, "--bogus"}, full_errors).code, 2);
}
#endif

#if !defined(_WIN32)
// A run's page is made from its trace and bus log read back from their
// files. A trace that goes where it cannot be read back (standard output, a
// device, a FIFO) is copied for the page, so the page holds every row the
// run wrote, and the trace's own error is said whatever the page does. A
// bus log must be a file: anything else is refused before the run. Devices
// are made in the test's scratch directory (which needs root).
TEST_F(Tarnsim, WithAReportATraceThatCannotBeReadBackIsCopiedForThePageAndItsErrorSaid) {
    const std::string m = write("m.toml", "steps = 11\n" + block("c", "constant", "value = 1\nlog = true")).string();
    const fs::path page = dir / "page.html";
    const fs::path fifo = dir / "fifo.log";
    // Opening a FIFO for writing waits until something opens it for reading, which is why the loop
    // below starts a reader for this case.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        // On Linux the character device 1, 3 is the null device and 1, 7 the one that is always
        // full. Nodes of the test's own are used so that, if the program removed or replaced its
        // output, it would not harm those of the system.
        ASSERT_EQ(::mknod((dir / "null.log").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
        ASSERT_EQ(::mknod((dir / "full.log").c_str(), S_IFCHR | 0600, ::makedev(1, 7)), 0);
    }
    // Eleven steps of 0.02 s, from 0 to 0.2. The page holds the times as one list, so a row lost
    // at the start, in the middle or at the end would break the match.
    const char* const all_rows = "\"time\":[0,0.02,0.04,0.06,0.08,0.1,0.12,0.14,0.16,0.18,0.2]";
    struct Case {
        const char* out;
        int code;
        const char* err;
        const char* rows;  // as the page holds them
    };
    std::vector<Case> cases = {{"fifo.log", 0, "", all_rows}};
    if (root) {
        cases.push_back({"null.log", 0, "", all_rows});
        // The header's write fails: the run ends before its first step.
        cases.push_back({"full.log", 1, "tarnsim: cannot write the trace: No space left on device\n", "\"time\":[]"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        fs::remove(page);
        const fs::path out = dir / c.out;
        std::string through_fifo;
        std::thread reader;
        // The reader runs beside the program, since each waits for the other at the FIFO. It
        // writes into a local string by reference, so that string must not be read before the
        // thread is joined.
        if (out == fifo) reader = std::thread([&] { through_fifo = read_file(fifo); });
        // Within a deadline: a page made by reading the FIFO back would wait
        // for a writer for ever.
        process::Child tarnsim(tarnsim_program,
                               {"run", "--check-bounds", m, "--out", out.string(), "--report", page.string()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Set to zero, because waitid with WNOHANG leaves the process id at 0 while the child
        // still runs, and that is what the loop tests. WNOWAIT leaves the ended child to be
        // collected, so that the call of wait below still gets its exit status.
        siginfo_t ended{};
        while ((waitid(P_PID, static_cast<id_t>(tarnsim.id()), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                ended.si_pid == 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A program still running at the deadline is killed, so that the wait after it returns.
        // Its end of the FIFO closes with it, which lets the reader finish too.
        if (ended.si_pid == 0) tarnsim.signal(SIGKILL);
        const auto r = tarnsim.wait();
        // The join comes before the next ASSERT. That ASSERT leaves the test on failure, and
        // destroying a thread that has not been joined would end the whole test program.
        if (reader.joinable()) reader.join();
        ASSERT_NE(ended.si_pid, 0) << "the run ended";
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.err, c.err);
        const std::string html = read_file(page);
        EXPECT_NE(html.find(c.rows), std::string::npos) << "every row the run wrote, from the copy";
        if (c.code != 0) {
            EXPECT_NE(html.find("cannot write the trace: No space left on device"), std::string::npos)
                << "the page says why the run failed";
        }
        if (out == fifo) {
            // The page was made from a copy, and the reader must have had the full trace
            // nevertheless: the header and 11 rows.
            EXPECT_EQ(csv(through_fifo).size(), 12u) << "the trace itself";
        }
        // symlink_status does not follow links, so an output replaced by a link or by a plain file
        // would show here.
        EXPECT_EQ(fs::symlink_status(out).type(), out == fifo ? fs::file_type::fifo : fs::file_type::character)
            << "still there, as it was";
    }
    // The trace's error is said even when the page cannot be written either.
    if (root) {
        const std::string nowhere = (dir / "no" / "page.html").string();
        const auto r = run({"run", m, "--out", (dir / "full.log").string(), "--report", nowhere});
        EXPECT_EQ(r.code, 1);
        // Two errors make two lines, in the order in which they happened: the trace first, then
        // the page, whose directory does not exist.
        EXPECT_EQ(r.err, "tarnsim: cannot write the trace: No space left on device\ntarnsim: cannot write '" + nowhere +
                             "': No such file or directory\n");
    }
    for (const char* bus_log : {"fifo.log", "null.log"}) {
        // Without root the device node was not made, so there is nothing of that name to refuse.
        if (!root && std::string(bus_log) == "null.log") continue;
        const auto r = run({"run", m, "--out", (dir / "t.csv").string(), "--bus-log", (dir / bus_log).string(),
                            "--report", page.string()});
        EXPECT_EQ(r.code, 2) << bus_log << "\n" << r.err;
        EXPECT_EQ(r.err, "tarnsim: --report reads the bus log back from its file, and '" + (dir / bus_log).string() +
                             "' is no regular file (a device, a pipe or a directory): give --bus-log FILE (see "
                             "tarnsim --help)\n");
    }
    // Placed at the end so that the FIFO cases have run by now. The test then reports that it
    // covered only a part.
    if (!root) GTEST_SKIP() << "the device cases need root, to make a device node in the test's scratch directory";
}
#endif

// ---- Ending a run ---------------------------------------------------------

TEST_F(Tarnsim, ABlockErrorEndsTheRunWithTerminateAndTheTraceSoFar) {
    const fs::path out = dir / "trace.csv";
    const auto r = run({"run",
                        write("m.toml", "steps = 10\n" + block("s", "sequence", "values = [1, 2, -1, 4]") +
                                            block("w", "tarn_witness", "inputs = [\"s\"]\nlog = true"))
                            .string(),
                        "--blocks", TARN_TEST_FIXTURE_BLOCKS, "--out", out.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(":7: block 'w' (tarn_witness): negative input at step 2 (t = 0.04 s)"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tarn_witness: mdlTerminate\n"), std::string::npos) << r.err;
    // Only steps 0 and 1 have a row. The failing step gets none, although the block was called in
    // it, and the 4 that would have come next is not reached.
    EXPECT_EQ(read_file(out), "time,w:0\n0,1\n0.02,2\n");
}

// A block that writes where it must not, caught with bounds checking at the
// step it does so: one line naming the block, the method, the port and its
// width; mdlTerminate called, the trace so far written, exit status 1.
TEST_F(Tarnsim, CheckBoundsStopsABlockThatWritesPastItsPorts) {
    struct Case {
        int fault;  // what tarn_overrun does at step 2
        const char* message;
        const char* trace;
    };
    // The write happens in step 2 and is found before that step's row is written, so the trace
    // ends with step 1. Output 0 shows the number the block was given, and output 1 holds 7 and 8.
    const std::string two_rows = "time,bad:0,bad:1[0],bad:1[1]\n0,0,7,8\n0.02,0,7,8\n";
    // The last case acts only in mdlTerminate, after all four steps. Its trace is therefore
    // complete, with 5 from step 2 on because the sequence holds its last value, and its message
    // has no step or time.
    const Case cases[] = {
        {1, "mdlOutputs wrote past output port 1 (width 2) at step 2 (t = 0.04 s)", two_rows.c_str()},
        {2, "mdlOutputs wrote into input port 1 (width 2) at step 2 (t = 0.04 s)", two_rows.c_str()},
        {3, "mdlOutputs wrote past input port 1 (width 2) at step 2 (t = 0.04 s)", two_rows.c_str()},
        {4, "mdlOutputs wrote past the signal pointers of input port 1 (width 2) at step 2 (t = 0.04 s)",
         two_rows.c_str()},
        {5, "mdlTerminate wrote past output port 1 (width 2)",
         "time,bad:0,bad:1[0],bad:1[1]\n0,0,7,8\n0.02,0,7,8\n0.04,5,7,8\n0.06,5,7,8\n"},
    };
    for (const auto& c : cases) {
        // Line 12 holds the [[block]] of 'bad'.
        const fs::path model =
            write("m.toml", "steps = 4\n" +
                                block("what", "sequence", "values = [0, 0, " + std::to_string(c.fault) + "]") +
                                block("pair", "constant", "value = [1, 2]") +
                                block("bad", "tarn_overrun", "inputs = [\"what\", \"pair\"]\nlog = true"));
        const fs::path out = dir / "trace.csv";
        const auto r = run({"run", model.string(), "--blocks", TARN_TEST_FIXTURE_BLOCKS, "--out", out.string()});
        EXPECT_EQ(r.code, 1) << c.fault << "\n" << r.err;
        // The line from mdlTerminate comes first: the run is ended in the proper way, and only
        // then is the error printed. Comparing the whole text also shows that no other block is
        // blamed.
        EXPECT_EQ(r.err, "tarn_overrun: mdlTerminate\n" + model.string() + ":12: block 'bad' (tarn_overrun): " +
                             c.message + "\n")
            << c.fault;
        EXPECT_EQ(read_file(out), c.trace) << c.fault;
    }
    // The same block doing nothing wrong runs clean.
    const fs::path model = write("m.toml", "steps = 4\n" + block("what", "constant", "value = 0") +
                                               block("pair", "constant", "value = [1, 2]") +
                                               block("bad", "tarn_overrun", "inputs = [\"what\", \"pair\"]"));
    const auto r = run({"run", model.string(), "--blocks", TARN_TEST_FIXTURE_BLOCKS});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "tarn_overrun: mdlTerminate\n");
    // So does a block fed back from its own output: the input it reads is
    // that output's element 0, which it may write.
    const auto fed_back = run_model("steps = 3\n" + block("chan", "constant", "value = 81") +
                                    block("mode", "constant", "value = 1") +
                                    block("open", "tarn_open", "inputs = [\"chan\", \"open\", \"mode\"]\nlog = true"));
    EXPECT_EQ(fed_back.code, 0) << fed_back.err;
    EXPECT_EQ(fed_back.err, "");
    EXPECT_EQ(csv(fed_back.out).size(), 4u) << fed_back.out;
}

// Wherever a block writes where it must not, the check names that block:
// its outputs and every other block's lie in pages of their own, the host's
// records in read-only ones, and a write past what the check can put back
// faults and ends the run with the fault's line. Never a clean exit, never
// another block blamed. 'bad' writes output 1's element i (width 2, its
// 4 guards at 2 to 5) at step 2; 'next' follows it in the sorted order.
TEST_F(Tarnsim, CheckBoundsNamesTheBlockThatWroteWhereverItWrote) {
    struct Case {
        int fault;            // what tarn_overrun does at step 2 (100 + i: writes out[i])
        const char* message;  // after "block 'bad' (tarn_overrun): mdlOutputs "; empty: a fault ends the run
    };
    // The numbers follow from the layout. In doubles from the start of the block's page, output 0
    // is at 0 with guards at 1 to 4, and output 1 starts at 5. A page of 4096 bytes holds 512
    // doubles, so 606 writes at 506 + 5 = 511, the last one, and 607 at 512, in the next page.
    // -101 is out[-1], at 4, and -104 is at 1, both guards of output 0. -106 is at -1, in the page
    // before, and -700 at -595, one page further back.
    const Case cases[] = {
        {102, "wrote past output port 1 (width 2)"},  // the first guard
        {105, "wrote past output port 1 (width 2)"},  // the last
        {106, "wrote past output port 1 (width 2)"},  // just past the guards
        {111, "wrote past output port 1 (width 2)"},
        {112, "wrote past output port 1 (width 2)"},
        {118, "wrote past output port 1 (width 2)"},
        {128, "wrote past output port 1 (width 2)"},
        {140, "wrote past output port 1 (width 2)"},
        {160, "wrote past output port 1 (width 2)"},
        {606, "wrote past output port 1 (width 2)"},  // the last element of its page (4 KiB pages)
        {607, "wrote into the outputs of block 'next' (tarn_witness)"},  // the next block's page
        {1100, "wrote into the outputs of block 'next' (tarn_witness)"},
        {-101, "wrote past output port 0 (width 1)"},  // before output 1: output 0's guards
        {-104, "wrote past output port 0 (width 1)"},
        {-106, "wrote into the outputs of block 'pair' (constant)"},  // the block before
        {-700, "wrote into the outputs of block 'what' (sequence)"},  // the one before that
        {2, "wrote into input port 1 (width 2)"},  // another block's outputs, through the signal pointers
        {4, "wrote past the signal pointers of input port 1 (width 2)"},
        {10, "wrote into the record of block 'bad' (tarn_overrun)"},
        {1700, ""},    // past the last block's pages
        {100000, ""},  // far past them
        {11, ""},      // the host's own table of operations
    };
    const std::string two_rows = "time,bad:0,bad:1[0],bad:1[1]\n0,0,7,8\n0.02,0,7,8\n";
    for (const auto& c : cases) {
        // Line 12 holds the [[block]] of 'bad'.
        const fs::path model =
            write("m.toml", "steps = 4\n" +
                                block("what", "sequence", "values = [0, 0, " + std::to_string(c.fault) + "]") +
                                block("pair", "constant", "value = [1, 2]") +
                                block("bad", "tarn_overrun", "inputs = [\"what\", \"pair\"]\nlog = true") +
                                block("next", "tarn_witness", "inputs = [\"what\"]"));
        const fs::path out = dir / "trace.csv";
        const auto r = run({"run", model.string(), "--blocks", TARN_TEST_FIXTURE_BLOCKS, "--out", out.string()});
        const std::string bad = model.string() + ":12: block 'bad' (tarn_overrun): mdlOutputs ";
        // An empty text marks the cases where the write itself faults. There the program ends from
        // its signal handler and not through its usual way out, so the two branches expect
        // different messages and statuses.
        if (*c.message != '\0') {
            EXPECT_EQ(r.code, 1) << c.fault << "\n" << r.err;
            // Both blocks are terminated, in the sorted order, before the error is printed, even
            // though only one of them did wrong.
            EXPECT_EQ(r.err, "tarn_overrun: mdlTerminate\ntarn_witness: mdlTerminate\n" + bad + c.message +
                                 " at step 2 (t = 0.04 s)\n")
                << c.fault;
        } else {
#if defined(_WIN32)
            EXPECT_EQ(r.code, 128 + 11) << c.fault << "\n" << r.err;
#else
            // The program exits with this number and is not killed by the signal: 128 + 11 is 139
            // for SIGSEGV. No line from mdlTerminate is expected here, as the message compared
            // below starts with the block's place.
            EXPECT_EQ(r.code, 128 + SIGSEGV) << c.fault << "\n" << r.err;
#endif
            EXPECT_EQ(r.err, bad + "crashed (SIGSEGV, invalid memory access) at step 2 (t = 0.04 s); the trace so far "
                                   "is written\n")
                << c.fault;
        }
        // The two rows must be there in either branch, so the handler has to write out what was
        // still in the buffer.
        EXPECT_EQ(read_file(out), two_rows) << c.fault;
    }
}

// A block that faults ends the run, checked or not: the trace holds every
// complete row of the steps before (no row cut short), one line names the
// block, the method and the step, and the status is 128 + the signal (on
// Windows the signal of the exception's kind). Under the sanitizers too:
// the handler is tarnsim's during a block's call (the fixture's faults are
// out of the sanitizers' sight).
TEST_F(Tarnsim, ABlockThatFaultsEndsTheRunNamingItWithTheTraceWhole) {
    struct Case {
        int fault;  // what tarn_overrun does at step 6000
        int signal;
        const char* says;
    };
    const Case cases[] = {
        {6, SIGSEGV, "mdlOutputs crashed (SIGSEGV, invalid memory access) at step 6000 (t = 120 s)"},
        {7, SIGFPE, "mdlOutputs crashed (SIGFPE, arithmetic fault) at step 6000 (t = 120 s)"},
        {8, SIGILL, "mdlOutputs crashed (SIGILL, illegal instruction) at step 6000 (t = 120 s)"},
#if !defined(_WIN32)  // where a stack overflow leaves the handler no stack
        {9, SIGSEGV, "mdlOutputs crashed (SIGSEGV, invalid memory access) at step 6000 (t = 120 s)"},  // its stack
#endif
        {12, SIGSEGV, "mdlTerminate crashed (SIGSEGV, invalid memory access)"},
    };
    for (const bool checked : {false, true}) {
        for (const auto& c : cases) {
            // More rows than the trace's buffer holds: some are out before the
            // fault, the rest go out from the fault's handler.
            std::string values = "values = [";
            // 6000 zeros come first, so the fault's number is entry 6000 and acts at step 6000,
            // which is at 6000 times 0.02 = 120 s.
            for (int k = 0; k < 6000; ++k) values += "0, ";
            values += std::to_string(c.fault) + "]";
            const fs::path model =
                write("m.toml", "steps = 6002\n" + block("what", "sequence", values) +
                                    block("pair", "constant", "value = [1, 2]") +
                                    block("bad", "tarn_overrun", "inputs = [\"what\", \"pair\"]\nlog = true"));
            const fs::path out = dir / "trace.csv";
            std::vector<std::string> args{"run", model.string(), "--blocks", TARN_TEST_FIXTURE_BLOCKS, "--out",
                                          out.string()};
            if (checked) args.push_back("--check-bounds");
            // Started directly, because run would add --check-bounds and then both turns of the
            // outer loop would test the same thing.
            const auto r = process::run(tarnsim_program, args);
            const std::string what = std::to_string(c.fault) + (checked ? " checked" : "");
            // The program has to end itself with the status of the next line. Had the signal
            // killed it, this would hold the signal's number.
            EXPECT_EQ(r.signal, 0) << what;
            EXPECT_EQ(r.code, 128 + c.signal) << what << "\n" << r.err;
            EXPECT_EQ(text::without_carriage_returns(r.err), model.string() + ":12: block 'bad' (tarn_overrun): " + c.says +
                                 "; the trace so far is written\n")
                << what;
            const std::string trace = read_file(out);
            const auto rows = csv(trace);
            // Steps 0 to 5999 and the header make 6001 rows when step 6000 faults. A fault in
            // mdlTerminate comes after all 6002 steps, so there are 6003.
            const std::size_t whole = c.fault == 12 ? 6003 : 6001;  // a fault in mdlTerminate: every step's
            ASSERT_EQ(rows.size(), whole) << what;
            EXPECT_EQ(trace.back(), '\n') << what;
            // Each row is checked for its four cells and for the 7 of output 1. A row cut where
            // the buffer was emptied, or one written twice over another, would have the wrong
            // number of cells or the wrong value.
            for (std::size_t k = 1; k < whole; ++k) {
                ASSERT_EQ(rows[k].size(), 4u) << what << " row " << k;
                EXPECT_EQ(rows[k][2], "7") << what << " row " << k;
            }
            // Row 6000 is step 5999, the last one before the fault, at 5999 times 0.02 s.
            EXPECT_EQ(rows[6000][0], "119.98") << what;
        }
    }
}

#if !defined(_WIN32)
// A fault outside any call into a block is no block's: it takes the course
// it would without the handler, the signal's default, or under the
// sanitizers their report (here one sent by kill, to a model without
// deliverables, paced so that it waits between steps).
TEST_F(Tarnsim, AFaultOutsideAnyBlockTakesItsDefaultCourse) {
    const fs::path model = write("m.toml", "steps = 100000\n" + block("n", "counter", "log = true"));
    const fs::path out = dir / "trace.csv";
    process::Child tarnsim(tarnsim_program, {"run", "--check-bounds", model.string(), "--realtime", "--out",
                                             out.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Two rows after the header show that the program is past its start and in its steps. With 20
    // ms between steps it then spends nearly all its time waiting, outside any block. The deadline
    // keeps the loop from running on if no row comes.
    while (csv(read_file(out)).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tarnsim.signal(SIGSEGV);
    const auto r = tarnsim.wait();
#if TARN_TEST_ADDRESS_SANITIZER
    EXPECT_NE(r.err.find("AddressSanitizer: SEGV"), std::string::npos) << r.err;
#else
    // Here the program must be killed by the signal, in contrast to a block's fault, where it
    // exits with 128 plus the number.
    EXPECT_EQ(r.signal, SIGSEGV) << r.err;
#endif
    // The word belongs to the message about a block. A model without deliverables has no block to
    // name, so it must not appear.
    EXPECT_EQ(r.err.find("crashed"), std::string::npos) << r.err;
}
#endif

TEST_F(Tarnsim, RealtimePacesTheStepsAndShowsNoProgressOffATerminal) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_model("steps = 40\n" + block("c", "constant", "value = 1\nlog = true"), {"--realtime"});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.code, 0) << r.err;
    // Pacing must not cost rows: the header and all 40 steps are there.
    EXPECT_EQ(csv(r.out).size(), 41u);
    // Step 39 starts 0.78 s after step 0: a lower bound only.
    EXPECT_GE(elapsed, std::chrono::milliseconds(780));
    EXPECT_EQ(r.err, "");
}

#if !defined(_WIN32)
TEST_F(Tarnsim, CtrlCEndsTheRunAfterTheCurrentStep) {
    const fs::path model = write("m.toml", "steps = 100000\n" + block("n", "counter") +
                                               block("w", "tarn_witness", "inputs = [\"n\"]\nlog = true"));
    const fs::path out = dir / "trace.csv";
    process::Child tarnsim(tarnsim_program, {"run", "--check-bounds", model.string(), "--realtime", "--out",
                                             out.string(), "--blocks", TARN_TEST_FIXTURE_BLOCKS});

    // Every paced row is written as its step ends: a few are there long
    // before the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The file is read again and again while the program writes it, so the last row seen may be
    // incomplete. That does not matter here, as only the number of rows is used.
    while (csv(read_file(out)).size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(csv(read_file(out)).size(), 5u) << "paced rows are written as their steps end";
    // The run has 100000 steps of 20 ms and would go on for more than half an hour, so its end can
    // only come from this signal.
    tarnsim.signal(SIGINT);
    const auto r = tarnsim.wait();

    ASSERT_EQ(r.signal, 0);
    // The program ends in its own way with 128 + 2 = 130, the status a shell gives for a program
    // stopped by Ctrl-C, and the line above shows that the signal did not kill it.
    EXPECT_EQ(r.code, 128 + SIGINT);
    const std::string trace = read_file(out);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), '\n');
    const auto rows = csv(trace);
    ASSERT_GE(rows.size(), 5u);
    // The counter is at k in step k, which is row k + 1. A step left out or written twice would
    // shift the numbers from there on.
    for (std::size_t k = 0; k + 1 < rows.size(); ++k) EXPECT_EQ(rows[k + 1][1], std::to_string(k));
    const std::string& messages = r.err;
    EXPECT_NE(messages.find("tarn_witness: mdlTerminate\n"), std::string::npos) << messages;
    // The number of steps in the message must be the number of rows in the file, so a step counted
    // but not written, or the reverse, fails here.
    EXPECT_NE(messages.find("tarnsim: interrupted after " + std::to_string(rows.size() - 1) + " steps"),
              std::string::npos)
        << messages;
}

// The interrupt comes while tarnsim waits to write into a full pipe: the
// write goes on once the pipe is read, and the run ends after its step as
// after any other. A termination request sent twice, as timeout(1) sends it
// to the program and again to its process group, asks for the same.
TEST_F(Tarnsim, AnInterruptWhileTheTraceWaitsOnAFullPipeEndsTheRunLikeAnyOther) {
    struct Case {
        const char* what;
        std::vector<int> signals;
        int death;  // the signal that ends the program at once, or 0: the run ends after its step
    };
    // The table gives the rule for a second signal. SIGINT or SIGQUIT twice ends the program at
    // once, for a user who will not wait. SIGTERM followed by SIGTERM or SIGHUP changes nothing:
    // the run still ends after its step, with the status of the first signal.
    const Case cases[] = {
        {"Ctrl-C", {SIGINT}, 0},
        {"SIGTERM twice", {SIGTERM, SIGTERM}, 0},
        {"SIGTERM, then SIGHUP: the first one's status", {SIGTERM, SIGHUP}, 0},
        {"Ctrl-C twice", {SIGINT, SIGINT}, SIGINT},
        {"Ctrl-\\ twice", {SIGQUIT, SIGQUIT}, SIGQUIT},
    };
    const fs::path model = write("m.toml", "steps = 100000000\n" + block("n", "counter", "log = true"));

    for (const auto& c : cases) {
        // A pipe filled to the brim before tarnsim starts, so its first write
        // waits with nothing written. Close-on-exec: tarnsim gets only the
        // writing end, as its standard output.
        int pipe_ends[2];
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        const int flags = fcntl(pipe_ends[1], F_GETFL);
        // Non-blocking for the filling only, so that the write which finds the pipe full returns
        // an error and ends the loop instead of waiting for a reader that does not exist.
        fcntl(pipe_ends[1], F_SETFL, flags | O_NONBLOCK);
        std::size_t filler = 0;
        // On Linux a write of up to 4096 bytes into a pipe is done whole or not at all, so when
        // the loop ends there is no room left for another piece of this size. filler counts what
        // went in, to be taken off the trace later.
        const std::string page(4096, 'x');
        for (ssize_t n; (n = ::write(pipe_ends[1], page.data(), page.size())) > 0;)
            filler += static_cast<std::size_t>(n);
        // The flag belongs to the open pipe and not to this descriptor, so the program would
        // inherit it. Its first write would then fail at once, where the test needs it to wait.
        fcntl(pipe_ends[1], F_SETFL, flags);

        process::Options options;
        options.out = process::descriptor(pipe_ends[1]);
        process::Child tarnsim(tarnsim_program, {"run", "--check-bounds", model.string()}, options);
        // The test gives up its own writing end. While any copy of it is open the read loop below
        // would not see the end of the data and would wait for ever.
        close(pipe_ends[1]);

        // Until the kernel shows it waiting in the pipe's write.
        const fs::path wchan = "/proc/" + std::to_string(tarnsim.id()) + "/wchan";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (read_file(wchan).find("pipe_write") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // If the program were not waiting there, the signals below would test an ordinary
        // interrupt, so the test stops here rather than pass for the wrong reason.
        ASSERT_NE(read_file(wchan).find("pipe_write"), std::string::npos) << "waiting in the pipe's write";
        // The pause after each signal keeps the pipe full while the program deals with it. It also
        // lets the first of two equal signals be delivered before the second is sent, as two that
        // are pending together count as one.
        for (int signal : c.signals) {
            tarnsim.signal(signal);
            // The reader comes back only later, as a slow one would.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::string trace;
        char chunk[1 << 16];
        // Reading makes room, so the waiting write goes on. The loop ends when read gives 0, which
        // happens once the program has ended and its end of the pipe is closed.
        for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
            trace.append(chunk, static_cast<std::size_t>(n));
        close(pipe_ends[0]);
        const auto r = tarnsim.wait();

        const std::string& messages = r.err;
        // A program killed at once may leave its trace cut anywhere, so for these cases only the
        // signal is checked.
        if (c.death != 0) {
            EXPECT_EQ(r.signal, c.death) << c.what << "\n" << messages;
            continue;
        }
        ASSERT_EQ(r.signal, 0) << c.what;
        // The first signal decides: SIGTERM followed by SIGHUP gives 128 + 15 = 143.
        EXPECT_EQ(r.code, 128 + c.signals.front()) << c.what << "\n" << messages;
        // There must be bytes beyond the filling, or the erase below would leave an empty text and
        // the look at its last character would have nothing to read.
        ASSERT_GT(trace.size(), filler) << c.what;
        trace.erase(0, filler);
        EXPECT_EQ(trace.back(), '\n') << c.what;
        const auto rows = csv(trace);
        ASSERT_GE(rows.size(), 2u) << c.what;
        // The rows start right after the filling and count up from 0 without a gap. A write that
        // was broken off by the signal and then repeated from its start, or dropped, would show as
        // a wrong number or a broken line.
        for (std::size_t k = 0; k + 1 < rows.size(); ++k)
            ASSERT_EQ(rows[k + 1][1], std::to_string(k)) << c.what << ": row " << k;
        EXPECT_NE(messages.find("tarnsim: interrupted after " + std::to_string(rows.size() - 1) + " steps"),
                  std::string::npos)
            << c.what << "\n" << messages;
    }
}
#endif

}  // namespace
