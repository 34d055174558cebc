// The model library over a faulty operating system: a full disk, writes that
// are interrupted or take only part, an output that stalls once the run is
// asked to stop, an adapter library that is not there. The fake system of
// tests/support stands in for the real one, so every fault comes exactly
// where the test puts it and the messages can be checked whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_system.h"
#include "files.h"
#include "scratch.h"
#include "tarn/buslog.h"
#include "tarn/can_adapter.h"
#include "tarn_sim/model.h"

namespace {

namespace fs = std::filesystem;
namespace sim = tarn::sim;

#if defined(_WIN32)
constexpr char adapter_library[] = "CanAdapter.dll";
#else
constexpr char adapter_library[] = "libCanAdapter.so";
#endif

// A counter logged at every step and a replay that puts one frame on the bus
// at every step from step 1.
std::string model_text(int steps, const fs::path& replay) {
    return "steps = " + std::to_string(steps) +
           "\n[[block]]\nname = \"n\"\ntype = \"counter\"\nlog = true\n"
           "[[block]]\nname = \"r\"\ntype = \"replay\"\nfile = \"" +
           replay.filename().string() + "\"\nchannel = 83\n";
}

fs::path replay_file(int frames) {
    std::string text;
    for (int i = 0; i < frames; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "(%d.%06d) ch81 123#%02X\n", 1000 + i / 50, (i % 50) * 20000, i & 0xFF);
        text += line;
    }
    return scratch::write("replay.log", text);
}

// What a run wrote, or the message it ended with.
struct Outcome {
    std::string error;  // empty when the run succeeded
    std::string trace;
    std::string bus_log;
    sim::RunResult result;
};

// Runs the model with the trace and the bus log in the scratch directory,
// everything through the system in place.
Outcome run(const std::string& text, std::vector<sim::StepObserver*> observers = {},
            const std::atomic<int>* stop = nullptr) {
    tarn_can_reset_all();
    const fs::path trace_file = scratch::file("trace.csv");
    const fs::path log_file = scratch::file("bus.log");
    Outcome outcome;
    {
        sim::Simulation simulation(sim::parse_model(text, scratch::file("m.toml").string()), ".");
        const tarn::os::Result trace = tarn::os::current().open_for_writing(trace_file);
        EXPECT_TRUE(trace);
        tarn::buslog::BusLogWriter bus_log(log_file, tarn::buslog::Format::candump);
        sim::RunOptions options;
        options.trace = static_cast<tarn::os::Descriptor>(trace.value);
        options.bus_log = &bus_log;
        options.observers = std::move(observers);
        options.stop = stop;
        try {
            outcome.result = simulation.run(options);
        } catch (const std::exception& e) {
            outcome.error = e.what();
        }
        try {
            bus_log.close();
        } catch (const std::exception& e) {
            if (outcome.error.empty()) outcome.error = e.what();
        }
        tarn::os::current().close(static_cast<tarn::os::Descriptor>(trace.value));
    }
    outcome.trace = files::read(trace_file);
    outcome.bus_log = files::read(log_file);
    return outcome;
}

// Sets the stop flag after step k, as a signal between two steps would.
struct StopAfter : sim::StepObserver {
    StopAfter(std::atomic<int>& flag, std::int64_t k) : flag_(flag), k_(k) {}
    void after_step(std::int64_t k) override {
        if (k == k_) flag_ = SIGTERM;
    }
    std::atomic<int>& flag_;
    std::int64_t k_;
};

TEST(SystemFaults, AFailedWriteEndsTheRunWithTheSystemsReasonForThatFile) {
    struct Case {
        const char* file;
        int error;
        std::string message;  // after "cannot write <what>: "
    };
    const Case cases[] = {
        {"trace.csv", ENOSPC, "No space left on device"},
        {"trace.csv", EIO, "Input/output error"},
        {"bus.log", ENOSPC, "No space left on device"},
        {"bus.log", EFBIG, "File too large"},
    };
    const auto replay = replay_file(2000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FakeSystem fake;
        fake.file(scratch::file(c.file)).fail_after = 1000;
        fake.file(scratch::file(c.file)).error = c.error;
        tarn::os::Substitute use(fake);
        const Outcome o = run(model_text(2000, replay));
        const std::string what =
            std::string(c.file) == "trace.csv" ? "the trace" : scratch::file(c.file).string();
        EXPECT_EQ(o.error, "cannot write " + what + ": " + c.message);
        if (std::string(c.file) == "bus.log") {
            EXPECT_LT(o.result.steps_run, 2000) << "the run ended after the step whose frames could not be written";
        }
        EXPECT_EQ(fake.calls["close"], fake.calls["open_for_writing"] + fake.calls["open_for_reading"])
            << "every file opened is closed";
    }
}

TEST(SystemFaults, InterruptedAndPartialWritesLoseNothing) {
    const auto replay = replay_file(300);
    const Outcome whole = run(model_text(300, replay));
    ASSERT_EQ(whole.error, "");
    ASSERT_EQ(std::count(whole.bus_log.begin(), whole.bus_log.end(), '\n'), 300);

    FakeSystem fake;
    for (const char* name : {"trace.csv", "bus.log"}) {
        auto& o = fake.file(scratch::file(name));
        o.interrupt_first = true;
        o.most_per_write = 7;
    }
    tarn::os::Substitute use(fake);
    const Outcome cut = run(model_text(300, replay));
    EXPECT_EQ(cut.error, "");
    EXPECT_EQ(cut.trace, whole.trace);
    EXPECT_EQ(cut.bus_log, whole.bus_log);
    const auto bytes = whole.trace.size() + whole.bus_log.size();
    EXPECT_GE(fake.calls["write"], static_cast<int>(2 * bytes / 7)) << "each part was interrupted once";
}

TEST(SystemFaults, AStalledOutputIsGivenUpOnceTheRunIsAskedToStopAndTheOtherFilesEndWhole) {
    FakeSystem fake;
    fake.file(scratch::file("trace.csv")).stall_once_stopped = true;
    tarn::os::Substitute use(fake);
    StopAfter stop(fake.stop, 3);
    const auto start = fake.clock;
    const Outcome o = run(model_text(100000, replay_file(100)), {&stop}, &fake.stop);

    // The header went out before the run; rows 0 to 3 waited in the buffer.
    const std::string rows = "0,0\n0.02,1\n0.04,2\n0.06,3\n";
    EXPECT_EQ(o.error, "cannot write the trace: it took nothing for 2 s after the run was asked to stop; the last " +
                           std::to_string(rows.size()) + " bytes are lost");
    EXPECT_EQ(o.trace, "time,n:0\n");
    EXPECT_EQ(fake.clock - start, tarn::os::stalled_output_grace) << "given up after the grace, no later";
    // Frames of steps 1 to 3 (step 1 plays those due at 0 and 0.02 s), whole.
    EXPECT_EQ(o.bus_log,
              "(1000000000.020000) ch83 123#00 T\n(1000000000.020000) ch83 123#01 T\n"
              "(1000000000.040000) ch83 123#02 T\n(1000000000.060000) ch83 123#03 T\n");
}

TEST(SystemFaults, WithoutTheAdapterLibraryTheRunGoesOnAndSaysSoAmongItsWarnings) {
    FakeSystem fake;
    fake.no_adapter_library = true;
    tarn::os::Substitute use(fake);
    const Outcome o = run(model_text(5, replay_file(10)));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.result.steps_run, 5);
#if defined(_WIN32)
    const std::string tried = (std::filesystem::absolute(".") / adapter_library).string() + " or the default search";
#else
    const std::string tried = ".";
#endif
    EXPECT_EQ(o.result.warnings, (std::vector<std::string>{std::string("no adapter library ") + adapter_library +
                                                           " is loaded or found in " + tried +
                                                           "; the run goes on without bus trace and replay"}));
    EXPECT_EQ(fake.calls["loaded_library"], 1) << "looked up once for the run";
    EXPECT_EQ(o.bus_log, "");
}

#if !defined(_WIN32)  // Windows' file names hold no control characters
// A warning is one line for whoever shows it, as an error's message is,
// whatever the file it names is called.
TEST(SystemFaults, AWarningIsOneLineWhateverTheFileItNamesIsCalled) {
    const std::string name = "line\nbreak\x1B[31m.log";
    scratch::write(name, "(1.000000) can0 123#11\n(2.000000) can0 123#22\n");
    const std::string text = "steps = 1\n[[block]]\nname = \"r\"\ntype = \"replay\"\nchannel = 83\nstart = 1.5\n"
                             "file = \"line\\nbreak\\u001B[31m.log\"\n";
    const sim::Simulation simulation(sim::parse_model(text, scratch::file("m.toml").string()), ".");
    EXPECT_EQ(simulation.warnings(), (std::vector<std::string>{"replay 'r': 1 frames of " +
                                                               (scratch::dir() / "line?break?[31m.log").string() +
                                                               " lie before its start and are not played"}));
}
#endif

TEST(SystemFaults, ADeliverableIsLoadedOnceForAllItsBlocksAndLetGoWithTheSimulation) {
    FakeSystem fake;
    tarn::os::Substitute use(fake);
    {
        const std::string text =
            "steps = 3\n[[block]]\nname = \"c\"\ntype = \"constant\"\nvalue = 81\n"
            "[[block]]\nname = \"p\"\ntype = \"tarn_probe\"\ninputs = [\"c\"]\n"
            "[[block]]\nname = \"q\"\ntype = \"tarn_probe\"\ninputs = [\"c\"]\n";
        sim::Simulation simulation(sim::parse_model(text, "m.toml"), TARN_TEST_BIN_DIR);
        EXPECT_EQ(fake.calls["load_library"], 1);
        EXPECT_EQ(simulation.run({}).steps_run, 3);
        EXPECT_EQ(fake.calls["loaded_library"], 1) << "the extras are looked up once for the run";
    }
    EXPECT_EQ(fake.libraries_open, 0);
}

// The atom table outlives a run on Windows: whatever ends the run, it takes
// away the references it added that are still there, and never those of
// another holder.
TEST(SystemFaults, ARunTakesAwayTheAtomReferencesItAddedHoweverItEnds) {
    const std::string model =
        "steps = 2\n[atoms]\ntarn_faults_atom = 3\nLegacyCAN_USB_Client = 5\n"
        "[[block]]\nname = \"ch\"\ntype = \"constant\"\nvalue = 81\n"
        "[[block]]\nname = \"kbit\"\ntype = \"constant\"\nvalue = 500\n"
        "[[block]]\nname = \"open\"\ntype = \"tarn_open\"\ninputs = [\"ch\", \"kbit\", \"kbit\"]\nlog = true\n";
    struct Case {
        const char* what;
        unsigned refused_after;  // atom references the table takes
        bool trace_full;         // the trace's disk is full
        bool stop;               // asked to stop after step 0
        const char* error;       // the run's error, "" for none
    };
    const Case cases[] = {
        {"the last step", UINT_MAX, false, false, ""},
        {"a stop after step 0", UINT_MAX, false, true, ""},
        {"a trace that cannot be written", UINT_MAX, true, false, "cannot write the trace: No space left on device"},
        {"the table refusing the sixth reference", 5, false, false,
         "m.toml:3: atom 'tarn_faults_atom': the atom table refused it"},  // after LegacyCAN_USB_Client's five
    };
    auto& table = tarn::os::current();
    const auto references = [&](const char* name) { return table.atom_references(name).value_or(999); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"tarn_faults_atom", "LegacyCAN_USB_Client"})
            while (table.delete_atom(name)) {
            }
        // Another holder's references, which stay.
        ASSERT_TRUE(table.add_atom("tarn_faults_atom"));
        ASSERT_TRUE(table.add_atom("tarn_faults_atom"));

        FakeSystem fake;
        fake.atoms_refused_after = c.refused_after;
        const auto trace_file = scratch::file("trace.csv");
        if (c.trace_full) {
            fake.file(trace_file).fail_after = 0;
            fake.file(trace_file).error = ENOSPC;
        }
        tarn::os::Substitute use(fake);
        std::string error;
        {
            sim::Simulation simulation(sim::parse_model(model, "m.toml"), TARN_TEST_BIN_DIR);
            const tarn::os::Result trace = fake.open_for_writing(trace_file);
            ASSERT_TRUE(trace);
            std::atomic<int> stop{c.stop ? 1 : 0};
            sim::RunOptions options;
            options.trace = static_cast<tarn::os::Descriptor>(trace.value);
            options.stop = &stop;
            try {
                simulation.run(options);
            } catch (const std::exception& e) {
                error = e.what();
            }
            fake.close(static_cast<tarn::os::Descriptor>(trace.value));
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(references("tarn_faults_atom"), 2u) << "the other holder's two, and none of the run's";
        EXPECT_EQ(references("LegacyCAN_USB_Client"), 0u) << "tarn_open dropped some, the run took the rest";
        while (table.delete_atom("tarn_faults_atom")) {
        }
    }
}

TEST(SystemFaults, ARealtimeRunPacesItsStepsOnTheSystemsClock) {
    FakeSystem fake;
    tarn::os::Substitute use(fake);
    const auto start = fake.clock;
    sim::Simulation simulation(sim::parse_model(model_text(50, replay_file(1)), scratch::file("m.toml").string()),
                               ".");
    sim::RunOptions options;
    options.realtime = true;
    EXPECT_EQ(simulation.run(options).steps_run, 50);
    EXPECT_EQ(fake.calls["sleep_until"], 50);
    EXPECT_EQ(fake.clock - start, std::chrono::milliseconds(49 * 20));
}

}  // namespace
