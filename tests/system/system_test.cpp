// The operating-system seam's own rules: whole writes over interrupted,
// partial and failing ones, an output given up once the run is asked to
// stop, whole files read up to a limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

#include "fake_system.h"
#include "files.h"
#include "scratch.h"
#include "tarn/system.h"

namespace {

namespace os = tarn::os;

// A file of the scratch directory open for writing through the fake, with
// the faults the test sets on it.
struct Output {
    explicit Output(FakeSystem& fake) : path(scratch::file("out.bin")) {
        const os::Result r = fake.open_for_writing(path);
        EXPECT_TRUE(r);
        d = static_cast<os::Descriptor>(r.value);
    }
    std::string text(FakeSystem& fake) {
        fake.close(d);
        return files::read(path);
    }
    std::filesystem::path path;
    os::Descriptor d = os::no_descriptor;
};

const std::string bytes = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}();

TEST(WriteAll, GoesOnAfterInterruptedAndPartialWrites) {
    FakeSystem fake;
    os::Substitute use(fake);
    Output out(fake);
    fake.output(out.d).interrupt_first = true;
    fake.output(out.d).most_per_write = 1000;
    const os::Written w = os::write_all(out.d, bytes);
    EXPECT_TRUE(w);
    EXPECT_EQ(w.bytes, bytes.size());
    EXPECT_EQ(fake.calls["write"], 40) << "20 parts, each interrupted once";
    EXPECT_EQ(out.text(fake), bytes);
}

TEST(WriteAll, StopsAtTheFirstFailureAndSaysWhy) {
    FakeSystem fake;
    os::Substitute use(fake);
    Output out(fake);
    fake.output(out.d).fail_after = 5000;
    fake.output(out.d).error = ENOSPC;
    const os::Written w = os::write_all(out.d, bytes);
    EXPECT_FALSE(w);
    EXPECT_EQ(w.bytes, 5000u);
    EXPECT_EQ(w.error, ENOSPC);
    EXPECT_EQ(os::describe(w, bytes.size()), "No space left on device");
    EXPECT_EQ(out.text(fake), bytes.substr(0, 5000));
}

TEST(WriteAll, OnceAStopIsAskedForWritesInAtomicPartsAndGivesUpAStalledOutputAfterTheGrace) {
    FakeSystem fake;
    os::Substitute use(fake);
    {
        // Room for everything: parts of atomic_write_size, nothing lost.
        Output out(fake);
        fake.stop = SIGTERM;
        EXPECT_TRUE(os::write_all(out.d, bytes));
        EXPECT_EQ(fake.calls["write"], 5);  // 20000 bytes in parts of 4096
        EXPECT_EQ(fake.calls["wait_writable"], 5);
        EXPECT_EQ(out.text(fake), bytes);
    }
    {
        Output out(fake);
        fake.output(out.d).stall_once_stopped = true;
        const auto start = fake.clock;
        const os::Written w = os::write_all(out.d, bytes);
        EXPECT_TRUE(w.stalled);
        EXPECT_EQ(w.bytes, 0u);
        EXPECT_EQ(fake.clock - start, os::stalled_output_grace);
        EXPECT_EQ(os::describe(w, bytes.size()),
                  "it took nothing for 2 s after the run was asked to stop; the last 20000 bytes are lost");
    }
}

TEST(ReadFile, ReadsUpToTheLimitAndSaysWhenThereIsMore) {
    const auto file = scratch::write("in.txt", "0123456789");
    std::string text;
    EXPECT_EQ(os::read_file(file, text, 10), 0);
    EXPECT_EQ(text, "0123456789");
    EXPECT_EQ(os::read_file(file, text, 100), 0);
    EXPECT_EQ(text, "0123456789");
    EXPECT_EQ(os::read_file(file, text, 9), EFBIG);
    EXPECT_EQ(text, "012345678");
    EXPECT_EQ(os::read_file(scratch::file("absent.txt"), text, 10), ENOENT);
}

// Directories through the real system: a temporary one is new each time and
// its user's alone; one name is made once; a tree goes with its links, never
// what they point to.
TEST(Directories, MadeOnceAndRemovedWithoutFollowingLinks) {
    namespace fs = std::filesystem;
    os::System& system = os::current();
    int error = -1;
    const auto a = system.make_temporary_directory(scratch::dir(), "t-", error);
    ASSERT_EQ(error, 0);
    const auto b = system.make_temporary_directory(scratch::dir(), "t-", error);
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.filename().string().starts_with("t-"));
    EXPECT_TRUE(fs::is_directory(a));
#if !defined(_WIN32)
    EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    EXPECT_EQ(system.make_directory(a / "d"), 0);
    EXPECT_EQ(system.make_directory(a / "d"), EEXIST);
    EXPECT_EQ(system.make_directory(a / "no" / "such"), ENOENT);
    const auto kept = scratch::write("kept.txt", "stays");
#if !defined(_WIN32)
    fs::create_symlink(kept, a / "d" / "link");
    EXPECT_EQ(system.make_directory(a / "d" / "link"), EEXIST);  // a link is a taken name
    fs::create_directory_symlink(scratch::dir(), a / "up");
#endif
    scratch::write("t-x", "");
    EXPECT_EQ(system.remove_tree(a), 0);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(files::read(kept), "stays");
    EXPECT_TRUE(fs::exists(scratch::file("t-x")));
    EXPECT_TRUE(system.make_temporary_directory(scratch::dir() / "missing", "t-", error).empty());
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
