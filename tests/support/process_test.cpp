// The process runner that the tests start programs with: arguments arrive as
// given, whatever they hold, on Windows (under Wine) too; streams go where
// they are sent; exit statuses and signals come back.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "files.h"
#include "process_runner.h"
#include "scratch.h"
#include "text.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace {

const std::string probe = TARN_TEST_PROCESS_PROBE;

// What process_probe writes for these arguments.
std::string echoed(const std::vector<std::string>& arguments) {
    std::string out = "argc=" + std::to_string(arguments.size()) + "\n";
    for (const auto& a : arguments) out += "[" + a + "]\n";
    return out;
}

// The probe's C runtime writes text mode on Windows.
std::string plain(const std::string& s) { return text::without_carriage_returns(s); }

TEST(Process, ArgumentsArriveAsGiven) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"plain", "two words", ""},
        {"\"quoted\"", "a \"quote\" inside", "\\\"", "back\\slash"},
        {"ends in a backslash\\", "two\\\\", "\\", "\\\\\"\\\\"},
        {"tab\there", "semi;colon", "a&b|c", "<in>", "%PATH%", "$HOME", "*?", "'single'"},
        {"line\nbreak"},
    };
    for (const auto& arguments : cases) {
        const auto r = process::run(probe, arguments);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(plain(r.out), echoed(arguments));
    }
}

TEST(Process, TheExitStatusComesBack) {
    for (int status : {0, 1, 2, 42, 130}) EXPECT_EQ(process::run(probe, {"exit:" + std::to_string(status)}).code, status);
}

TEST(Process, EnvironmentEntriesAreSetOverTheTestsOwn) {
    EXPECT_EQ(plain(process::run(probe, {}).err), "TARN_PROBE unset\n");
    process::Options options;
    options.environment = {"TARN_PROBE=first", "TARN_PROBE=with = and spaces"};
    EXPECT_EQ(plain(process::run(probe, {}, options).err), "TARN_PROBE=with = and spaces\n");
}

TEST(Process, StreamsGoToAndComeFromFiles) {
    const auto in = scratch::write("in.txt", "what standard input held\n");
    const auto out = scratch::file("out.txt");
    const auto err = scratch::file("err.txt");
    process::Options options;
    options.in = process::file(in);
    options.out = process::file(out);
    options.err = process::file(err);
    const auto r = process::run(probe, {"one"}, options);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(plain(files::read(out)), echoed({"one"}));
    EXPECT_EQ(plain(files::read(err)), "TARN_PROBE unset\nwhat standard input held\n");
}

TEST(Process, LargeOutputOnBothStreamsIsCapturedWhole) {
    // Far more than a pipe holds, on both at once.
    const auto r = process::run(probe, {"flood:1000000"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(plain(r.out), std::string(1000000, 'x') + echoed({"flood:1000000"}));
    EXPECT_EQ(plain(r.err).substr(0, 1000001), std::string(1000000, 'x') + "T");
}

TEST(Process, AProgramThatCannotStartIsAnError) {
    EXPECT_THROW(process::run(scratch::file("no-such-program"), {}), std::system_error);
}

#if !defined(_WIN32)
TEST(Process, ASignalThatEndsTheProgramComesBack) {
    process::Options options;
    options.in = process::file("/dev/zero");  // never ends, so the probe waits
    options.err = process::file("/dev/null");
    process::Child child(probe, {}, options);
    child.signal(SIGKILL);
    const auto r = child.wait();
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.signal, SIGKILL);
}
#endif

}  // namespace
