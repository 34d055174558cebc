// No heap allocation in the step loop for FMU blocks: the fixtures of both
// versions with every port wired, and the example's ECU on the bus, run by
// the same Simulation that tarnsim runs, bounds checked and not. The
// fixtures and the ECU allocate nothing in a step either (without logging),
// so the whole process's count holds still from the first step to the last.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "counting.h"
#include "harness.h"
#include "scratch.h"
#include "tarn/can_adapter.h"
#include "tarn_sim/model.h"

namespace {

namespace fs = std::filesystem;

// Builds one [[block]] table. keys must already be whole TOML lines; the newlines at both ends
// keep a table from running into its neighbour when the pieces are joined.
std::string block(const std::string& name, const std::string& type, const std::string& keys) {
    return "\n[[block]]\nname = \"" + name + "\"\ntype = \"" + type + "\"\n" + keys + "\n";
}

// The order of blocks matters, since the test finds "answer" by its index in the summary. Frames
// go round a loop: tester sends 0x7E0 on channel 81, fetch reads it on 82, the ECU takes fetch's
// five outputs, and answer sends the ECU's first four back on 82. Block two also feeds its own
// output 2 into its second input.
std::string model_text() {
    const fs::path fmus = TARN_TEST_FMUS;
    // Single quotes make a TOML literal string, so nothing in the path is read as an escape.
    const auto file = [](const fs::path& p) { return "file = '" + p.generic_string() + "'\n"; };
    std::string three = "inputs = [";
    // Fourteen inputs: ports 0 to 11 take the scalar c, port 12 the three elements of c3 and port
    // 13 the eight of c8.
    for (int p = 0; p < 14; ++p) three += std::string(p == 0 ? "" : ", ") + (p == 12 ? "\"c3\"" : p == 13 ? "\"c8\"" : "\"c\"");
    three += "]\nlog = true";
    return "steps = 20000\n" + block("c", "sequence", "values = [0, 1, 2.5, 3, 0, 1, 7]") +
           block("c3", "counter", "start = [1, 2, 3]") + block("c8", "constant", "value = [1, 2, 3, 4, 5, 6, 7, 8]") +
           block("two", "fmu", file(fmus / "types2.fmu") + "inputs = [\"c\", \"two:2\", \"c\", \"c\"]\nlog = true\n"
                               "parameters = { gain = 2, label = \"x\" }") +
           block("three", "fmu", file(fmus / "types3.fmu") + three) +
           block("ch81", "constant", "value = 81") + block("ch82", "constant", "value = 82") +
           block("kbit", "constant", "value = 500") + block("std", "constant", "value = 0") +
           block("open81", "tarn_open", "inputs = [\"ch81\", \"kbit\", \"std\"]") +
           block("open82", "tarn_open", "inputs = [\"ch82\", \"kbit\", \"std\"]") +
           block("id", "constant", "value = 0x7E0") + block("eight", "constant", "value = 8") +
           block("tester", "tarn_send", "inputs = [\"ch81\", \"id\", \"std\", \"eight\", \"c8\"]") +
           block("fetch", "tarn_fetch", "inputs = [\"ch82\"]\nlog = true") +
           block("ecu", "fmu", file(TARN_TEST_ECU_FMU) + "inputs = [\"fetch:0\", \"fetch:1\", \"fetch:2\", \"fetch:3\", "
                                                        "\"fetch:4\"]\nlog = true") +
           block("answer", "tarn_send", "inputs = [\"ch82\", \"ecu:0\", \"ecu:1\", \"ecu:2\", \"ecu:3\"]\nlog = true");
}

// Keeps the process's counts as they stood after step 0 and after step last_. If the run stops
// short, end stays zero and the differences mean nothing, so steps_run is asserted before they are
// compared.
class Window : public tarn::sim::StepObserver {
public:
    explicit Window(std::int64_t last) : last_(last) {}
    void after_step(std::int64_t k) override {
        if (k == 0) first = counting::now();
        if (k == last_) end = counting::now();
    }
    counting::Counts first, end;

private:
    std::int64_t last_;
};

// unique_ptr calls this only for a non-null pointer, so a failed tmpfile never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

TEST(FmuStepLoop, AllocatesNothingAfterTheFirstStep) {
    // The FMUs unpack in the test's own directory.
    const fs::path tmp = scratch::dir() / "tmp";
    fs::create_directories(tmp);
    // Set before any Simulation exists, so that the unpacking sees it; the directory has to be
    // there by then.
    ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
    for (const bool check_bounds : {false, true}) {
        SCOPED_TRACE(check_bounds ? "bounds checked" : "unchecked");
        tarn_can_reset_all();
        tarn::sim::Simulation sim(tarn::sim::parse_model(model_text(), (scratch::dir() / "fmu.toml").string()),
                                  harness::bin_dir());
        std::unique_ptr<std::FILE, FileCloser> trace(std::tmpfile());
        ASSERT_TRUE(trace);
        const std::int64_t steps = sim.model().steps;
        // Steps count from 0: with 20000 of them the last is 19999, and the window spans the 19999
        // steps after the first.
        Window window(steps - 1);
        tarn::sim::RunOptions options;
        options.trace = fileno(trace.get());
        // Only a pointer is handed over, so window has to outlive the run.
        options.observers = {&window};
        options.check_bounds = check_bounds;
        const tarn::sim::RunResult result = sim.run(options);
        ASSERT_EQ(result.steps_run, steps);
        EXPECT_TRUE(result.warnings.empty());
        EXPECT_EQ(window.end.news - window.first.news, 0u);
        EXPECT_EQ(window.end.mallocs - window.first.mallocs, 0u);
        // The summary lists the adapter blocks in file order, without the FMUs and sources:
        // open81, open82, tester, fetch, answer.
        EXPECT_EQ(result.summary.blocks.at(4).name, "answer");
        EXPECT_EQ(result.summary.blocks.at(4).words.at(0).word, 0u) << "the ECU's answers were sent";
    }
    // Both Simulations are gone by here, so an empty directory shows that they removed what they
    // unpacked.
    EXPECT_TRUE(fs::is_empty(tmp));
    unsetenv("TMPDIR");
}

}  // namespace
