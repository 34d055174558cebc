// The SocketCAN library called directly, on this machine's kernel: the
// answers that come before any CAN socket (handles, arguments, the
// configuration, interfaces that are missing or are no CAN interface, which
// netlink tells any user); and tarnsim with it in front of the stand-in.
// Frames on a real CAN stack are the kernel suite's.
//
// The configuration is read once per process, so each case runs in a child
// process of its own with its own TARN_CAN_INTERFACES, and reports what it
// saw as text.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "files.h"
#include "process_runner.h"
#include "scratch.h"
#include "tarn/can.h"

namespace {

struct Child {
    std::string report;  // what the case wrote
    std::string errors;  // what the library wrote to standard error
};

std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Runs body in a child process whose TARN_CAN_INTERFACES is value (unset
// for null); body's result is the report.
Child in_child(const char* value, const std::function<std::string()>& body) {
    int report[2], errors[2];
    if (::pipe(report) != 0 || ::pipe(errors) != 0) ADD_FAILURE() << "pipe";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(errors[0]);
        ::dup2(errors[1], 2);
        if (value != nullptr)
            ::setenv("TARN_CAN_INTERFACES", value, 1);
        else
            ::unsetenv("TARN_CAN_INTERFACES");
        const std::string text = body();
        const ssize_t written = ::write(report[1], text.data(), text.size());
        std::fflush(stderr);
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(report[1]);
    ::close(errors[1]);
    Child c;
    c.report = drain(report[0]);
    c.errors = drain(errors[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child process failed";
    return c;
}

std::string hex(CanStatus s) {
    char text[16];
    std::snprintf(text, sizeof text, "%#x", s);
    return text;
}

// Every operation on a handle, as "init W read W write W filter W status W reset W".
std::string every_operation(std::int32_t handle) {
    CanMessage m{0x123, 0, 1, {1}, {}};
    std::string out;
    out += "init " + hex(can_initialise(handle, 500, 1, 0, 0));
    out += " read " + hex(can_read(handle, &m, nullptr));
    out += " write " + hex(can_write(handle, &m));
    out += " filter " + hex(can_filter(handle, 0, 0x7FF, 0));
    out += " status " + hex(can_status(handle));
    out += " reset " + hex(can_reset(handle));
    return out;
}

TEST(SocketCanLibrary, HandlesOutside81To88AreIllegal) {
    const Child c = in_child("81=lo", [] {
        std::string out;
        for (const std::int32_t h : {0, 80, 89, -1, INT32_MIN}) out += every_operation(h) + "\n";
        return out;
    });
    const std::string illegal = "init 0x100 read 0x100 write 0x100 filter 0x100 status 0x100 reset 0x100\n";
    EXPECT_EQ(c.report, illegal + illegal + illegal + illegal + illegal);
    EXPECT_EQ(c.errors, "");
}

TEST(SocketCanLibrary, AMissingInterfaceOrOneThatIsNoCanInterfaceIsNoInterfaceSaidOncePerChannel) {
    // lo exists on every machine and is no CAN interface. Each channel is
    // opened twice: what was looked for and found is said the first time.
    const Child c = in_child("81=tarn-absent0,82=lo", [] {
        std::string out;
        for (int round = 0; round < 2; ++round)
            for (const std::int32_t h : {81, 82}) out += every_operation(h) + "\n";
        return out;
    });
    const std::string closed = "init 0x200000 read 0x200 write 0x200 filter 0x200 status 0x200 reset 0x200\n";
    EXPECT_EQ(c.report, closed + closed + closed + closed);
    EXPECT_EQ(c.errors,
              "libCanAdapter (SocketCAN): channel 81: no interface tarn-absent0\n"
              "libCanAdapter (SocketCAN): channel 82: lo is not a CAN interface\n");
}

TEST(SocketCanLibrary, AHandleTheVariableDoesNotNameHasNoInterface) {
    const Child c = in_child("81=lo", [] {
        std::string out;
        for (const std::int32_t h : {82, 88, 82}) out += every_operation(h) + "\n";
        return out;
    });
    const std::string none = "init 0x200000 read 0x200000 write 0x200000 filter 0x200000 status 0x200000 reset 0x200000\n";
    EXPECT_EQ(c.report, none + none + none);
    EXPECT_EQ(c.errors,
              "libCanAdapter (SocketCAN): channel 82: TARN_CAN_INTERFACES names no interface for it\n"
              "libCanAdapter (SocketCAN): channel 88: TARN_CAN_INTERFACES names no interface for it\n");
}

TEST(SocketCanLibrary, AMalformedVariableIsSaidOnceAndNoChannelHasAnInterface) {
    const Child c = in_child("81=can0;82=can1", [] {
        std::string out;
        for (std::int32_t h = 81; h <= 88; ++h) out += every_operation(h) + "\n";
        out += every_operation(81) + "\n";
        return out;
    });
    const std::string none = "init 0x200000 read 0x200000 write 0x200000 filter 0x200000 status 0x200000 reset 0x200000\n";
    std::string expected;
    for (int i = 0; i < 9; ++i) expected += none;
    EXPECT_EQ(c.report, expected);
    EXPECT_EQ(c.errors,
              "libCanAdapter (SocketCAN): TARN_CAN_INTERFACES: \"can0;82=can1\" is not an interface name; "
              "no channel has an interface\n");
}

TEST(SocketCanLibrary, UnknownArgumentsAreRefusedBeforeTheInterfaceIsAsked) {
    const Child c = in_child("81=tarn-absent0", [] {
        std::string out;
        for (const std::int32_t kbit : {0, 333, -500, 500000}) out += hex(can_initialise(81, kbit, 1, 0, 0)) + " ";
        for (const std::int32_t mode : {2, -1, 5}) out += hex(can_initialise(81, 500, mode, 0, 0)) + " ";
        return out;
    });
    EXPECT_EQ(c.report, "0x800 0x800 0x800 0x800 0x800 0x800 0x800 ");
    EXPECT_EQ(c.errors, "") << "nothing was looked for";
}

TEST(SocketCanLibrary, ANullRecordIsRefusedOnAClosedChannelAsClosed) {
    const Child c = in_child("81=lo", [] {
        return hex(can_read(81, nullptr, nullptr)) + " " + hex(can_write(81, nullptr));
    });
    EXPECT_EQ(c.report, "0x200 0x200");
}

TEST(SocketCanTarnsim, ARunWhoseInterfacesAreMissingSaysWhatWasLookedForOncePerChannel) {
    // As on a machine without can0 and can1: every step answers
    // CAN_NO_INTERFACE, and the library says which interface each channel
    // looked for, once, though tarn_open asks at every step; tarnsim then
    // prints the run's summary unasked, its status words telling why.
    const std::string bin = TARN_TEST_BIN_DIR;
    process::Options options;
    options.environment = {"LD_LIBRARY_PATH=" + bin + "/socketcan", "TARN_CAN_INTERFACES=81=tarn-absent0,82=tarn-absent1"};
    const auto r = process::run(bin + "/tarnsim", {"run", std::string(TARN_TEST_EXAMPLES_DIR) + "/loopback.toml"}, options);
    EXPECT_EQ(r.code, 0);
    const std::string looked_for = "libCanAdapter (SocketCAN): channel 81: no interface tarn-absent0\n"
                                   "libCanAdapter (SocketCAN): channel 82: no interface tarn-absent1\n";
    EXPECT_EQ(r.err.substr(0, looked_for.size()), looked_for);
    EXPECT_EQ(r.err.find("summary: 11 steps"), looked_for.size()) << r.err;
    EXPECT_NE(r.err.find("  open81 (tarn_open), status words at output 0:\n"
                         "            11 steps  0x00200000 = 2097152 CAN_NO_INTERFACE\n"),
              std::string::npos)
        << r.err;
    const auto rows = std::count(r.out.begin(), r.out.end(), '\n');
    EXPECT_GT(rows, 2) << "the trace, a row a step";
    EXPECT_NE(r.out.find(std::to_string(CAN_NO_INTERFACE)), std::string::npos) << r.out.substr(0, 400);
}

TEST(SocketCanTarnsim, WithoutTheStandInsExtrasABusLogOrReplayIsOneWarningAndTheRunGoesOn) {
    const std::string bin = TARN_TEST_BIN_DIR;
    const std::string examples = TARN_TEST_EXAMPLES_DIR;
    const std::string warning = "tarnsim: warning: the adapter library " + bin +
                                "/socketcan/libCanAdapter.so is not tarn's stand-in (it lacks tarn_can_set_time): "
                                "this library cannot log the bus or replay a trace; record the bus with candump -L, "
                                "or play a trace into it with canplayer; the run goes on without bus trace and "
                                "replay\n";
    process::Options options;
    options.environment = {"LD_LIBRARY_PATH=" + bin + "/socketcan", "TARN_CAN_INTERFACES=81=lo,82=lo"};
    const auto log = scratch::file("run.log");
    const std::string not_can = "libCanAdapter (SocketCAN): channel 81: lo is not a CAN interface\n"
                                "libCanAdapter (SocketCAN): channel 82: lo is not a CAN interface\n";
    const auto recorded = process::run(bin + "/tarnsim", {"run", examples + "/bus_record.toml", "--bus-log", log.string()}, options);
    EXPECT_EQ(recorded.code, 0);
    // Then the summary, unasked: no channel opened.
    EXPECT_EQ(recorded.err.substr(0, (warning + not_can).size()), warning + not_can);
    EXPECT_EQ(recorded.err.find("summary: "), (warning + not_can).size()) << recorded.err;
    EXPECT_EQ(files::read(log), "") << "no frame is logged without the extras";
    EXPECT_NE(recorded.out.find("time,"), std::string::npos) << "the trace";

    const auto replayed = process::run(bin + "/tarnsim", {"run", examples + "/bus_replay.toml"}, options);
    EXPECT_EQ(replayed.code, 0);
    const std::string said = warning + "libCanAdapter (SocketCAN): channel 82: lo is not a CAN interface\n";
    EXPECT_EQ(replayed.err.substr(0, said.size()), said);
    EXPECT_EQ(replayed.err.find("summary: "), said.size()) << replayed.err;
}

TEST(SocketCanTarnsim, AModelWithFaultsIsRefusedBeforeAnyStep) {
    const std::string bin = TARN_TEST_BIN_DIR;
    const std::string model = std::string(TARN_TEST_EXAMPLES_DIR) + "/faults.toml";
    process::Options options;
    options.environment = {"LD_LIBRARY_PATH=" + bin + "/socketcan", "TARN_CAN_INTERFACES=81=lo,82=lo,83=lo"};
    const auto r = process::run(bin + "/tarnsim", {"run", model}, options);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "") << "no step ran";
    EXPECT_EQ(r.err, model + ":146: fault: the adapter library " + bin +
                         "/socketcan/libCanAdapter.so is not tarn's stand-in (it lacks tarn_can_set_time): this "
                         "library cannot script bus faults; run the model over tarn's stand-in library to try them\n");
}

}  // namespace
