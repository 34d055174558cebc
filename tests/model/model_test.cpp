// The model library under tarnsim, in process: the step rule, the time
// format, the loader on damaged text, atoms and the step hooks.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>

#include "files.h"
#include "tarn/step_time.h"
#include "tarn_sim/model.h"
#include "tarn_sim/trace_number.h"

#if !defined(_WIN32)
#include "tarn/atoms.h"
#endif

namespace fs = std::filesystem;
using tarn::sim::ModelError;

namespace {

TEST(ModelSteps, StopTimesAreComparedAsWrittenDecimals) {
    const std::pair<double, std::int64_t> cases[] = {
        {0.0, 1},  {0.019, 1},   {0.02, 2},        {0.1, 6},       {0.3, 16},      {0.7, 36},
        {1.98, 100}, {1e6, 50'000'001}, {-0.02, -1}, {NAN, -1},  {INFINITY, -1}, {1e300, -1},
        {0.58, 30},  // 0.58 * 50 is 28.999999999999996: a naive floor loses the step at 0.58
    };
    for (const auto& [stop_time, steps] : cases) EXPECT_EQ(tarn::sim::steps_for_stop_time(stop_time), steps) << stop_time;
}

TEST(ModelSteps, StepTimesAreExactDecimals) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"}, {1, "0.02"}, {5, "0.1"}, {50, "1"}, {99, "1.98"}, {1234567, "24691.34"},
        {4999999, "99999.98"}, {5000000, "100000"}, {5000001, "100000.02"},
        {tarn::sim::max_steps, "20000000000000"},
    };
    for (const auto& [k, text] : cases) {
        char out[32];
        EXPECT_EQ(std::string(out, tarn::format_step_time(k, out)), text);
    }
}

// The trace's numbers are exactly std::to_chars's shortest form, NaN as
// "nan": whole numbers on their own path, and around each edge of it.
TEST(TraceNumbers, AreTheShortestRoundTripFormWholeNumbersIncluded) {
    const double two53 = 9007199254740992.0;
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-1.0, "-1"},
        {291.0, "291"},
        {1024.0, "1024"},
        {10000.0, "10000"},             // five digits either way: the digits
        {100000.0, "1e+05"},            // the scientific form is shorter
        {-100000.0, "-1e+05"},
        {1200000.0, "1200000"},         // a tie: the digits
        {12000000.0, "1.2e+07"},
        {123000000.0, "1.23e+08"},
        {100001.0, "100001"},
        {2147483647.0, "2147483647"},   // int32 bounds
        {-2147483648.0, "-2147483648"},
        {4294967295.0, "4294967295"},   // uint32 bound
        {4294967296.0, "4294967296"},
        {1e15, "1e+15"},
        {two53 - 1, "9007199254740991"},
        {two53, "9007199254740992"},    // the last whole number of the quick path
        {-two53, "-9007199254740992"},
        {two53 + 2, "9007199254740994"},
        {1e16, "1e+16"},
        {1e22, "1e+22"},
        {1e23, "1e+23"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {0.02, "0.02"},
        {1.5, "1.5"},
        {-2.5, "-2.5"},
        {4294967295.5, "4294967295.5"},
        {two53 / 2 - 0.5, "4503599627370495.5"},
        {1e-5, "1e-05"},
        {4.9406564584124654e-324, "5e-324"},  // the smallest subnormal
        {2.2250738585072009e-308, "2.225073858507201e-308"},  // the largest subnormal
        {2.2250738585072014e-308, "2.2250738585072014e-308"},  // the smallest normal
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
        {NAN, "nan"},
        {-NAN, "nan"},
    };
    for (const auto& [v, text] : cases) {
        char out[32];
        const std::string got(out, tarn::sim::format_number(out, v));
        EXPECT_EQ(got, text) << text;
        if (!std::isnan(v)) {
            char general[32];
            EXPECT_EQ(got, std::string(general, std::to_chars(general, general + sizeof general, v).ptr)) << text;
        }
    }
}

// The loader on damaged text: prefixes of every example and the examples
// with one byte replaced, a sample of each. It throws ModelError or answers a
// model, and nothing else. Every damage of this kind that reaches a part of
// the reader that nothing else reaches is a seed of the model fuzzer
// (tests/fuzz/corpus/model-damaged), which every test run replays.
TEST(ModelLoader, DamagedTextIsAModelErrorAndNothingWorse) {
    const char replacements[] = {'[', ']', '"', '=', '\n', '\0', '\x80', '#', ':'};
    // Prime strides, so that the places sampled move along the examples'
    // lines rather than keep to one column.
    constexpr std::size_t prefix_stride = 37;
    constexpr std::size_t replacement_stride = 97;
    int models = 0;
    for (const auto& e : fs::directory_iterator(TARN_TEST_EXAMPLES_DIR)) {
        if (e.path().extension() != ".toml") continue;
        const std::string text = files::read(e.path());
        ASSERT_NO_THROW(tarn::sim::parse_model(text, "example.toml")) << e.path();
        const auto parse = [&](const std::string& damaged) {
            try {
                tarn::sim::parse_model(damaged, "damaged.toml");
                ++models;
            } catch (const ModelError& error) {
                EXPECT_EQ(error.file(), "damaged.toml");
                EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
            }
        };
        for (std::size_t n = 0; n < text.size(); n += prefix_stride) parse(text.substr(0, n));
        for (std::size_t at = 0; at < text.size(); at += replacement_stride)
            for (char c : replacements) {
                std::string damaged = text;
                damaged[at] = c;
                parse(damaged);
            }
    }
    EXPECT_GT(models, 0);  // some damage leaves a valid model, as a comment's
}

// A name or value of any length is quoted in a message by a short prefix,
// and a control character in it by its escape.
TEST(ModelLoader, AMessageQuotesAShortPrefixOfANameWithControlsEscaped) {
    const std::string long_name(1 << 16, 'n');
    struct Case {
        std::string model;
        std::string message;
    };
    const Case cases[] = {
        {"steps = 1\n[[block]]\nname = \"" + long_name + "\"\ntype = \"constant\"\nvalue = 1\n",
         "m.toml:3: block name '" + std::string(100, 'n') +
             "...' is not allowed: use 1 to 64 letters, digits, underscores and hyphens"},
        {"steps = 1\n[[block]]\nname = \"a\\u001Bb\"\ntype = \"constant\"\nvalue = 1\n",
         "m.toml:3: block name 'a\\x1Bb' is not allowed: use 1 to 64 letters, digits, underscores and hyphens"},
        {"steps = 1\n[atoms]\n\"" + long_name + "\" = 1\n[[block]]\nname = \"c\"\ntype = \"constant\"\nvalue = 1\n",
         "m.toml:3: atom '" + std::string(100, 'n') + "...': a name has 1 to 255 printable characters"},
    };
    for (const auto& c : cases) {
        try {
            tarn::sim::parse_model(c.model, "m.toml");
            ADD_FAILURE() << c.message;
        } catch (const ModelError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A key of very many parts (toml++ recurses once per part) is refused
// before the parser sees it; dots anywhere else are left to the parser.
TEST(ModelLoader, AKeyOfTooManyPartsIsAModelErrorAndNotACrash) {
    const auto parts = [](std::size_t n, const std::string& part) {
        std::string key = part;
        for (std::size_t i = 1; i < n; ++i) key += "." + part;
        return key;
    };
    const std::string too_many = "m.toml:2: a key has more than 64 parts";
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // empty: whatever the parser and the model checks say
    };
    const Case cases[] = {
        {"a dotted key", "steps = 3\n" + parts(150'000, "a") + " = 1\n", too_many},
        {"a table header", "steps = 3\n[" + parts(20'000, "a") + "]\n", too_many},
        {"an array of tables", "steps = 3\n[[ " + parts(20'000, "a") + " ]]\n", too_many},
        {"quoted parts and blanks", "steps = 3\n" + parts(20'000, "\"a\" ") + " = 1\n", too_many},
        {"in an inline table", "steps = 3\nx = { " + parts(20'000, "a") + " = 1 }\n", too_many},
        {"the most parts", "steps = 3\n" + parts(64, "a") + " = 1\n", ""},
        {"dots in a comment, strings and numbers",
         "steps = 3 # " + parts(1000, "a") + "\n[[block]]\nname = \"c\"\ntype = \"constant\"\nvalue = [1.5, 2.5e3]\n"
         "x = \"" + parts(1000, "a") + "\"\ny = '" + parts(1000, "a") + "'\nz = \"\"\"\n" + parts(1000, "a") + "\n\"\"\"\n",
         ""},
    };
    for (const auto& c : cases) {
        try {
            tarn::sim::parse_model(c.text, "m.toml");
            ADD_FAILURE() << c.what << ": every case is a mistake of some kind";
        } catch (const ModelError& e) {
            if (!c.message.empty()) EXPECT_EQ(std::string(e.what()), c.message) << c.what;
            else EXPECT_EQ(std::string(e.what()).find("parts"), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(ModelLoader, AStopTimeOutOfRangeIsToldTheRange) {
    for (const char* stop_time : {"1e300", "-1", "inf", "nan", "20000000000000"}) {
        try {
            tarn::sim::parse_model(std::string("stop_time = ") + stop_time +
                                       "\n[[block]]\nname = \"c\"\ntype = \"constant\"\nvalue = 1\n",
                                   "m.toml");
            ADD_FAILURE() << stop_time;
        } catch (const ModelError& e) {
            EXPECT_EQ(std::string(e.what()), "m.toml:1: stop_time must be a number of seconds from 0 to 19999999999999.98")
                << stop_time;
        }
    }
}

std::string one_constant(const std::string& extra) {
    return extra + "\n[[block]]\nname = \"c\"\ntype = \"constant\"\nvalue = 3\nlog = true\n";
}

#if !defined(_WIN32)
// What an atom holds ahead of each step.
struct AtomWatch : tarn::sim::StepObserver {
    explicit AtomWatch(const char* name) : atom(name) {}
    void before_step(std::int64_t) override { seen.push_back(tarn_atom_references(atom)); }
    const char* atom;
    std::vector<unsigned> seen;
};

TEST(ModelRun, AtomsAreInTheTableBeforeTheFirstStep) {
    const char atom[] = "tarn_model_test_atom";
    ASSERT_EQ(tarn_atom_references(atom), 0u);
    tarn::sim::Simulation sim(tarn::sim::parse_model(one_constant("steps = 2\n[atoms]\ntarn_model_test_atom = 2"), "m"),
                              ".");
    EXPECT_EQ(tarn_atom_references(atom), 0u);  // not before the run
    AtomWatch watch(atom);
    tarn::sim::RunOptions options;
    options.observers = {&watch};
    sim.run(options);
    EXPECT_EQ(watch.seen, (std::vector<unsigned>{2, 2}));
    EXPECT_EQ(tarn_atom_references(atom), 0u) << "the run takes its references away at its end";
    while (GlobalFindAtomA(atom) != 0) GlobalDeleteAtom(GlobalFindAtomA(atom));
}
#endif

// Records the hooks around each step, and asks for the run to end after
// a given step.
struct Recorder : tarn::sim::StepObserver {
    std::vector<std::string> calls;
    std::atomic<int> stop{0};
    std::int64_t stop_after = -1;
    void before_step(std::int64_t k) override { calls.push_back("before " + std::to_string(k)); }
    void after_step(std::int64_t k) override {
        calls.push_back("after " + std::to_string(k));
        if (k == stop_after) stop = 1;
    }
};

// A stop asked for in the last step comes too late to cut the run short: the
// run is whole, not interrupted.
TEST(ModelRun, ObserversWrapEachStepAndTheStopFlagEndsTheRunAfterIt) {
    const struct {
        std::int64_t stop_after;
        std::int64_t steps_run;
        bool stopped;
        const char* trace;
    } cases[] = {
        {1, 2, true, "time,c:0\n0,3\n0.02,3\n"},
        {4, 5, false, "time,c:0\n0,3\n0.02,3\n0.04,3\n0.06,3\n0.08,3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop_after);
        Recorder recorder;
        recorder.stop_after = c.stop_after;
        tarn::sim::Simulation sim(tarn::sim::parse_model(one_constant("steps = 5"), "m"), ".");
        std::FILE* trace = std::tmpfile();
        ASSERT_NE(trace, nullptr);
        tarn::sim::RunOptions options;
        options.observers = {&recorder};
        options.stop = &recorder.stop;
        options.trace = fileno(trace);
        const auto result = sim.run(options);
        EXPECT_EQ(result.steps_run, c.steps_run);
        EXPECT_EQ(result.stopped, c.stopped);
        EXPECT_EQ(result.summary.stopped, c.stopped);
        std::vector<std::string> calls;
        for (std::int64_t k = 0; k < c.steps_run; ++k)
            calls.insert(calls.end(), {"before " + std::to_string(k), "after " + std::to_string(k)});
        EXPECT_EQ(recorder.calls, calls);
        std::rewind(trace);
        char text[128] = {};
        std::fread(text, 1, sizeof text - 1, trace);
        EXPECT_STREQ(text, c.trace);
        std::fclose(trace);
        EXPECT_THROW(sim.run({}), tarn::sim::Error);  // a simulation runs once
    }
}

}  // namespace
