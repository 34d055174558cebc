// FMU blocks in models, run by tarnsim as a program: the order of a step
// (outputs of t_k, then the update phase), what `tarnsim check` says of an
// FMU's variables, each mistake a one-line model error at its line, a
// failing step ending the run with the trace so far, warnings, and the
// unpacked directory gone however the run ends. The fixtures journal every
// FMI call they get, so a test sees what was called how often.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "process_runner.h"
#include "scratch.h"
#include "tarn/fmu.h"
#include "text.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace fs = std::filesystem;
using text::split;
using text::without_carriage_returns;

namespace {

const fs::path fmus = TARN_TEST_FMUS;

#if defined(_WIN32)
const std::string suffix = ".dll";
#else
const std::string suffix = ".so";
#endif
const std::string bin2 = "binaries/" + std::string(tarn::fmu::platform_directory(tarn::fmu::Version::fmi2)) + "/";

std::string block(const std::string& name, const std::string& type, const std::string& keys = "") {
    return "\n[[block]]\nname = \"" + name + "\"\ntype = \"" + type + "\"\n" + keys + (keys.empty() ? "" : "\n");
}

// A TOML literal string of a path: no escapes, as a Windows path needs.
std::string literal(const fs::path& p) { return "'" + p.generic_string() + "'"; }

// The line of block `name`'s [[block]] header in a model's text.
std::string header_line(const std::string& model, const std::string& name) {
    const auto at = model.find("[[block]]\nname = \"" + name + "\"");
    return std::to_string(std::count(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1);
}

// The FMI calls in a fixture's journal, one per line.
std::vector<std::string> journal(const fs::path& file) {
    return split(without_carriage_returns(files::read(file)), '\n');
}
std::size_t count(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// Runs tarnsim on models in the test's scratch directory, beside copies of
// the fixtures they name, unpacking into a temporary directory of the
// test's own (natively: TMPDIR), which must be empty again after every run.
class FmuModels : public ::testing::Test {
protected:
    fs::path tmp = scratch::dir() / "tmp";
    void SetUp() override { fs::create_directories(tmp); }

    // The model file, with the fixture `fmu` copied beside it.
    fs::path model(const std::string& text, const std::string& name = "m.toml") {
        for (const char* fmu : {"types2.fmu", "types3.fmu"})
            if (!fs::exists(scratch::file(fmu))) fs::copy_file(fmus / fmu, scratch::file(fmu));
        return scratch::write(name, text);
    }

    process::Result tarnsim(const std::vector<std::string>& args) {
        process::Options o;
#if !defined(_WIN32)
        o.environment = {"TMPDIR=" + tmp.string()};
#endif
        auto r = process::run(TARN_TEST_TARNSIM, args, o);
        r.out = without_carriage_returns(r.out);
        r.err = without_carriage_returns(r.err);
#if !defined(_WIN32)
        EXPECT_TRUE(fs::is_empty(tmp)) << "the FMUs' directories are gone after tarnsim " << args.front();
#endif
        return r;
    }

    // The trace of a run that must end cleanly.
    std::string run(const fs::path& m) {
        const auto out = scratch::file("trace.csv");
        const auto r = tarnsim({"run", "--check-bounds", m.string(), "--out", out.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return without_carriage_returns(files::read(out));
    }
};

// One column of a CSV trace, by name, as the cells are written.
std::vector<std::string> column(const std::string& csv, const std::string& name) {
    const auto rows = split(csv, '\n');
    std::vector<std::string> out;
    if (rows.empty()) return out;
    const auto header = split(rows[0], ',');
    const auto at = std::find(header.begin(), header.end(), name);
    if (at == header.end()) {
        ADD_FAILURE() << "no column " << name;
        return out;
    }
    for (std::size_t r = 1; r < rows.size(); ++r) out.push_back(split(rows[r], ',').at(static_cast<std::size_t>(at - header.begin())));
    return out;
}

// Two FMU blocks each driven by the other: neither input is direct
// feedthrough, so there is no algebraic loop, and the sorted order is the
// file's. Each block writes its outputs of t_k at its place; in the update
// phase both read the outputs of t_k, the second not the first's new ones
// (int_out = int_in + offset, after initialisation and after each step).
TEST_F(FmuModels, EachStepWritesOutputsThenUpdatesEveryFmuFromThem) {
    const auto j1 = scratch::file("f1.journal"), j2 = scratch::file("f2.journal");
    const std::string ports = "inputs = [\"off\", \"%:2\", \"k\", \"off\"]\nlog = [0, 2, 5]\n";
    const auto wired = [&](const char* other, const std::string& more) {
        std::string s = ports;
        s.replace(s.find('%'), 1, other);
        return "file = \"types2.fmu\"\n" + s + "parameters = { " + more + " }";
    };
    const auto m = model("steps = 6\n" +
                         block("f1", "fmu", wired("f2", "offset = 1, gain = 2, journal = " + literal(j1))) +
                         block("f2", "fmu", wired("f1", "offset = 10, journal = " + literal(j2))) +
                         block("k", "counter", "start = 1") + block("off", "constant", "value = 0"));
    const auto check = tarnsim({"check", m.string()});
    ASSERT_EQ(check.code, 0) << check.err;
    EXPECT_NE(check.out.find("\nsorted order: f1, f2, k, off\n"), std::string::npos) << check.out;

    const std::string trace = run(m);
    EXPECT_EQ(column(trace, "f1:2"), (std::vector<std::string>{"1", "11", "12", "22", "23", "33"}));
    EXPECT_EQ(column(trace, "f2:2"), (std::vector<std::string>{"10", "11", "21", "22", "32", "33"}));
    // real_out = gain * real_in of the step before: the counter's k - 1 + 1.
    EXPECT_EQ(column(trace, "f1:0"), (std::vector<std::string>{"0", "2", "4", "6", "8", "10"}));
    EXPECT_EQ(column(trace, "f1:5"), (std::vector<std::string>{"0", "0.02", "0.04", "0.06", "0.08", "0.1"}))
        << "time_out: the time a step ends at";
    for (const auto& j : {j1, j2}) {
        const auto calls = journal(j);
        // From 0 to the last step's time; the step from there is not made.
        EXPECT_EQ(count(calls, "fmi2SetupExperiment 0 1 0.1"), 1u) << j;
        EXPECT_EQ(count(calls, "fmi2DoStep"), 5u) << j;
        EXPECT_EQ(count(calls, "fmi2Terminate"), 1u) << j;
        EXPECT_EQ(count(calls, "fmi2FreeInstance"), 1u) << j;
        EXPECT_EQ(calls.back(), "fmi2FreeInstance") << j;
    }
    EXPECT_EQ(run(m), trace) << "two runs, one trace";
}

// Every variable: the ports with their variable's name, type, unit and
// description, and the variables that are no ports.
TEST_F(FmuModels, CheckNamesEveryVariable) {
    const auto m = model("steps = 1\n" +
                         block("f", "fmu", "file = \"types2.fmu\"\ninputs = [\"z\", \"z\", \"z\", \"z\"]\nlog = [0]") +
                         block("z", "constant", "value = 0"));
    const auto r = tarnsim({"check", m.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string expected = "1. f (fmu, line 3): FMU " + scratch::file("types2.fmu").string() +
                                 " (FMI 2.0 co-simulation, model 'fixture2')\n"
                                 "   input 0: width 1, from z, variable 'bool_in' (Boolean)\n"
                                 "   input 1: width 1, from z, variable 'int_in' (Integer)\n"
                                 "   input 2: width 1, from z, variable 'real_in' (Real, unit 'V'): \"a voltage\"\n"
                                 "   input 3: width 1, from z, variable 'enum_in' (Enumeration)\n"
                                 "   output 0: width 1, logged, variable 'real_out' (Real, unit 'V'): \"gain times real_in\"\n"
                                 "   output 1: width 1, variable 'enum_out' (Enumeration)\n"
                                 "   output 2: width 1, variable 'int_out' (Integer): \"int_in + offset\"\n"
                                 "   output 3: width 1, variable 'bool_out' (Boolean)\n"
                                 "   output 4: width 1, variable 'steps' (Integer)\n"
                                 "   output 5: width 1, variable 'time_out' (Real, unit 's'): \"the time at the end of the last step\"\n"
                                 "   output 6: width 1, variable 'resource' (Integer): \"the number in resources/value.txt\"\n"
                                 "   not connected: input 'text_in' (String): \"a string, not a port\"\n"
                                 "   not connected: output 'text_out' (String)\n"
                                 "   co-simulation: its outputs of t_k here; its inputs of step k and a step to t_k + "
                                 "0.02 s once every block has written its outputs\n";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;

    // FMI 3.0: an array is one port of its width, sized by a structural
    // parameter too; binary and clock variables are no ports.
    std::string wires = "inputs = [";
    for (int p = 0; p < 14; ++p) wires += std::string(p == 0 ? "" : ", ") + (p == 12 ? "\"v3\"" : p == 13 ? "\"v8\"" : "\"z\"");
    const auto m3 = model("steps = 1\n" + block("f", "fmu", "file = \"types3.fmu\"\n" + wires + "]") +
                              block("z", "constant", "value = 0") + block("v3", "constant", "value = [0, 0, 0]") +
                              block("v8", "constant", "value = [0, 0, 0, 0, 0, 0, 0, 0]"),
                          "m3.toml");
    const auto r3 = tarnsim({"check", m3.string()});
    ASSERT_EQ(r3.code, 0) << r3.err;
    for (const char* line : {"   input 1: width 1, from z, variable 'f64_in' (Float64, unit 'rpm'): \"a speed\"\n",
                             "   input 12: width 3, from v3, variable 'vec_in' (Float64)\n",
                             "   input 13: width 8, from v8, variable 'bytes_in' (UInt8)\n",
                             "   output 12: width 3, variable 'vec_out' (Float64)\n",
                             "   not connected: input 'blob_in' (Binary)\n",
                             "   not connected: input 'tick' (Clock)\n"})
        EXPECT_NE(r3.out.find(line), std::string::npos) << line << r3.out;
}

// Each mistake is one line at the model's line that says it ("# <-"),
// naming the block; nothing is left unpacked.
TEST_F(FmuModels, EveryMistakeIsOneLineAtItsLine) {
    const std::string z = block("z", "constant", "value = 0");
    const std::string wired = "inputs = [\"z\", \"z\", \"z\", \"z\"]\n";
    const auto fmu = [&](const std::string& keys) { return "steps = 2\n" + block("f", "fmu", keys) + z; };
    const std::string p = "block 'f' (fmu): ";
    const struct {
        const char* what;
        std::string model;
        std::string says;
    } cases[] = {
        {"no file", "steps = 2\n[[block]]   # <-\nname = \"f\"\ntype = \"fmu\"\n", "block 'f': needs 'file'"},
        {"an empty file", fmu("file = \"\"   # <-"), "block 'f': 'file' needs the FMU's file name"},
        {"a misspelled key", fmu("file = \"types2.fmu\"\nparamters = {}   # <-"),
         "unknown key 'paramters' in block 'f' (fmu); did you mean 'parameters'? (known: name, type, inputs, log, "
         "file, parameters)"},
        {"parameters as a list", fmu("file = \"types2.fmu\"\nparameters = [1]   # <-"),
         "block 'f': 'parameters' must be a table: parameters = { name = value, ... }"},
        {"a parameter of no kind tarn sets", fmu("file = \"types2.fmu\"\nparameters = { gain = 1979-05-27 }   # <-"),
         "block 'f': 'parameters': 'gain' must be a boolean, a number, a string or an array of numbers"},
        {"an unknown parameter", fmu("file = \"types2.fmu\"\n" + wired + "parameters.gain = 2\nparameters.gian = 3   # <-"),
         p + "the FMU has no parameter 'gian'; did you mean 'gain'?; its parameters: gain, offset, fail_at, "
             "fail_status, warn_at, log_steps, label, journal"},
        {"a parameter of the wrong type", fmu("file = \"types2.fmu\"\n" + wired + "parameters = { gain = \"x\" }   # <-"),
         p + "parameter 'gain' is a Real and takes numbers, not a string"},
        {"a number for a string parameter", fmu("file = \"types2.fmu\"\n" + wired + "parameters = { label = 3 }   # <-"),
         p + "parameter 'label' is a String and takes a string"},
        {"no such FMU", fmu("file = \"nothere.fmu\"   # <-\n" + wired), p + "FMU 'nothere.fmu': there is no such file"},
        {"not a zip", fmu("file = " + literal(fmus / "notzip.fmu") + "   # <-\n" + wired),
         p + "FMU '" + (fmus / "notzip.fmu").generic_string() + "': it is not a zip file"},
        {"no co-simulation", fmu("file = " + literal(fmus / "nocs2.fmu") + "   # <-"),
         p + "FMU '" + (fmus / "nocs2.fmu").generic_string() +
             "': modelDescription.xml:2: the FMU has no co-simulation interface (it offers model exchange only)"},
        {"no binary for this platform", fmu("file = " + literal(fmus / "wrongplatform2.fmu") + "   # <-"),
         p + "FMU '" + (fmus / "wrongplatform2.fmu").generic_string() + "': no binary for this platform: there is no " +
             bin2 + "fixture2" + suffix + " (it has binaries for 'darwin64')"},
        {"a missing function", fmu("file = " + literal(fmus / "missing2.fmu") + "   # <-"),
         p + "FMU '" + (fmus / "missing2.fmu").generic_string() + "': its binary " + bin2 + "fixture2_nostep" + suffix +
             " has no function fmi2DoStep"},
        {"an entry climbing out", fmu("file = " + literal(fmus / "dotdot.fmu") + "   # <-"),
         p + "FMU '" + (fmus / "dotdot.fmu").generic_string() +
             "': entry '../escaped-dotdot.txt' is refused, nothing is unpacked: it climbs out of the directory with '..'"},
        {"too few inputs wired", fmu("file = \"types2.fmu\"\ninputs = [\"z\"]   # <-"),
         p + "has 4 input ports ('bool_in', 'int_in', 'real_in', 'enum_in'); the model wires 1"},
        {"an array port from a scalar", "steps = 2\n" + block("f", "fmu", "file = \"types3.fmu\"\ninputs = [" +
             std::string("\"z\", \"z\", \"z\", \"z\", \"z\", \"z\", \"z\", \"z\", \"z\", \"z\", \"z\", \"z\",\n"
                         "  \"z\",   # <-\n  \"z\"]")) + z,
         p + "input 12 ('vec_in') is 3 wide, but its source 'z' is 1 wide"},
    };
    const fs::path escaped = TARN_TEST_ESCAPE_DIR;
    fs::create_directories(escaped);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto m = model(c.model);
        const auto lines = split(c.model, '\n');
        std::size_t line = 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find("# <-") != std::string::npos) line = i + 1;
        for (const char* verb : {"check", "run"}) {
            const auto r = tarnsim({verb, m.string()});
            EXPECT_EQ(r.code, 1) << verb;
            EXPECT_EQ(r.err, m.string() + ":" + std::to_string(line) + ": " + c.says + "\n") << verb;
            EXPECT_EQ(r.out, "") << verb;
        }
    }
    EXPECT_TRUE(fs::is_empty(escaped));
}

// A step answering error (or fatal) ends the run at that step: one line
// naming the block, the function, the status and the step, after the FMU's
// own message as a warning; the trace so far is written. After error the
// instance is freed, not terminated; after fatal nothing more is called.
TEST_F(FmuModels, AFailingStepEndsTheRunWithTheTraceSoFar) {
    for (const int status : {3, 4}) {
        SCOPED_TRACE(status);
        const auto j = scratch::file("journal" + std::to_string(status));
        const std::string text = "steps = 10\n" + block("c", "counter") +
                                 block("f", "fmu", "file = \"types2.fmu\"\ninputs = [\"c\", \"c\", \"c\", \"c\"]\nlog = [4]\n"
                                                   "parameters = { fail_at = 3, fail_status = " + std::to_string(status) +
                                                   ", journal = " + literal(j) + " }");
        const auto m = model(text);
        const std::string at = m.string() + ":" + header_line(text, "f") + ": ";
        const auto out = scratch::file("trace.csv");
        const auto r = tarnsim({"run", m.string(), "--out", out.string()});
        EXPECT_EQ(r.code, 1);
        const std::string name = status == 3 ? "Error" : "Fatal";
        EXPECT_EQ(r.err, "tarnsim: warning: " + at + "block 'f' (fmu): message from the FMU (fmi2" + name +
                             ", category 'logStatusError'): 'step 3 fails'\n" + at +
                             "block 'f' (fmu): fmi2DoStep answered fmi2" + name + " at step 3 (t = 0.06 s)\n");
        EXPECT_EQ(without_carriage_returns(files::read(out)), "time,f:4\n0,0\n0.02,1\n0.04,2\n")
            << "the steps before the one that failed";
        const auto calls = journal(j);
        EXPECT_EQ(count(calls, "fmi2DoStep"), 4u);
        EXPECT_EQ(count(calls, "fmi2Terminate"), 0u);
        EXPECT_EQ(count(calls, "fmi2FreeInstance"), status == 3 ? 1u : 0u);
    }
}

// A warning status is a warning line, and the run goes on; an out-of-range
// value on an integer port ends it, naming the port.
TEST_F(FmuModels, WarningsAndOutOfRangeIntegers) {
    const std::string text = "steps = 4\n" + block("c", "counter") +
                             block("f", "fmu", "file = \"types2.fmu\"\ninputs = [\"c\", \"c\", \"c\", \"c\"]\n"
                                               "parameters = { warn_at = 2 }");
    const auto m = model(text);
    const auto r = tarnsim({"run", m.string(), "--out", scratch::file("t.csv").string()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "tarnsim: warning: " + m.string() + ":" + header_line(text, "f") +
                         ": block 'f' (fmu): fmi2DoStep answered fmi2Warning at step 2 (t = 0.04 s)\n");

    // Integer has 32 bits: the counter passes 2147483647 at step 1.
    const std::string big_text = "steps = 4\n" + block("c", "counter", "start = 2147483646") +
                                 block("f", "fmu", "file = \"types2.fmu\"\ninputs = [\"c\", \"c\", \"c\", \"c\"]");
    const auto big = model(big_text, "big.toml");
    const auto out = scratch::file("big.csv");
    const auto b = tarnsim({"run", big.string(), "--out", out.string()});
    EXPECT_EQ(b.code, 1);
    EXPECT_EQ(b.err, big.string() + ":" + header_line(big_text, "f") +
                         ": block 'f' (fmu): input 1 'int_in' (Integer) is 2147483648 at step 2 (t = 0.04 s), outside "
                         "-2147483648 to 2147483647\n");
    EXPECT_EQ(split(without_carriage_returns(files::read(out)), '\n').size(), 3u) << "the header and steps 0 and 1";
}

// However a run ends, each FMU is terminated and freed once (or only freed,
// where it was never initialised) and its directory is gone: a later block
// that cannot be loaded, a trace that cannot be written, a signal.
TEST_F(FmuModels, TheDirectoryGoesHoweverTheRunEnds) {
    const auto j = scratch::file("journal");
    const std::string f = block("f", "fmu", "file = \"types2.fmu\"\ninputs = [\"c\", \"c\", \"c\", \"c\"]\n"
                                            "parameters = { journal = " + literal(j) + " }") +
                          block("c", "counter");
    {  // loaded, never instantiated: nothing called
        const auto m = model("steps = 3\n" + f + block("x", "tarn_nothing"), "later.toml");
        const auto r = tarnsim({"check", m.string()});
        EXPECT_EQ(r.code, 1);
        EXPECT_FALSE(fs::exists(j));
    }
#if !defined(_WIN32)
    {  // a trace to a full disk ends the run before its first step
        const auto m = model("steps = 3\n" + f, "full.toml");
        const auto r = tarnsim({"run", m.string(), "--out", "/dev/full"});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_FALSE(fs::exists(j));
    }
    {  // a signal ends it after its step
        using namespace std::chrono_literals;
        const auto m = model("steps = 1000000\n" + f, "long.toml");
        const auto out = scratch::file("long.csv");
        process::Options o;
        o.environment = {"TMPDIR=" + tmp.string()};
        process::Child run(TARN_TEST_TARNSIM, {"run", m.string(), "--realtime", "--out", out.string()}, o);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (files::read(out).size() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        run.signal(SIGINT);
        const auto r = run.wait();
        EXPECT_EQ(r.code, 130) << r.err;
        const auto calls = journal(j);
        EXPECT_EQ(count(calls, "fmi2Terminate"), 1u);
        EXPECT_EQ(count(calls, "fmi2FreeInstance"), 1u);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
#endif
}

}  // namespace
