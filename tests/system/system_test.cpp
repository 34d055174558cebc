// The operating-system seam's own rules: whole writes over interrupted,
// partial and failing ones, an output given up once the run is asked to
// stop, whole files read up to a limit, directories, and what a second
// Ctrl-C removes as it ends the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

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

#if !defined(_WIN32)
// A second SIGINT ends the process as the signal does, and first removes
// what it was given, by the rule for a partial output: only the regular
// file of that identity under that name with no other name; a directory
// only once it is empty. The process is a child of the test's.
TEST(AbruptEnd, ASecondInterruptRemovesOnlyWhatIsStillTheFileItWasGivenThenEnds) {
    namespace fs = std::filesystem;
    os::System& system = os::current();
    const auto dir = scratch::file("made");
    fs::create_directories(dir);
    const auto identity = [&](const fs::path& p) { return *system.identity(p); };
    const auto ours = scratch::write("made/ours.html", "partial");
    const auto kept = scratch::write("kept.html", "kept");  // given, then kept
    const auto replaced = scratch::write("replaced.html", "first");
    const auto replaced_id = identity(replaced);
    const auto linked = scratch::write("linked.html", "a second name");
    fs::create_hard_link(linked, scratch::file("other-name.html"));
    const auto full = scratch::file("full");
    fs::create_directories(full);
    scratch::write("full/stays", "");
    const auto empty = scratch::file("empty");
    fs::create_directories(empty);
    const std::string long_name(os::max_abrupt_end_name + 1, 'n');

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        system.catch_stop_signals();
        bool taken = system.remove_on_abrupt_end(ours, identity(ours)) &&
                     system.remove_on_abrupt_end(dir, std::nullopt) &&
                     system.remove_on_abrupt_end(kept, identity(kept)) &&
                     system.remove_on_abrupt_end(replaced, replaced_id) &&
                     system.remove_on_abrupt_end(linked, identity(linked)) &&
                     system.remove_on_abrupt_end(full, std::nullopt) && system.remove_on_abrupt_end(empty, std::nullopt);
        taken = taken && !system.remove_on_abrupt_end(long_name, std::nullopt);  // too long
        system.keep_on_abrupt_end(kept);
        taken = taken && system.remove_on_abrupt_end(kept, identity(kept));  // room again, taken once more
        taken = taken && system.remove_on_abrupt_end(scratch::file("eighth"), std::nullopt);
        taken = taken && !system.remove_on_abrupt_end(scratch::file("ninth"), std::nullopt);  // no room left
        system.keep_on_abrupt_end(kept);
        // Made while the first is still there, so it is another file.
        std::ofstream(scratch::file("replacement.html")) << "another file by that name";
        fs::rename(scratch::file("replacement.html"), replaced);
        if (!taken) _exit(3);
        ::raise(SIGINT);  // asks for a stop
        if (system.stop_flag().load() != SIGINT) _exit(4);
        ::raise(SIGINT);  // ends the process
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_FALSE(fs::exists(dir)) << "emptied, then removed";
    EXPECT_EQ(files::read(kept), "kept");
    EXPECT_EQ(files::read(replaced), "another file by that name");
    EXPECT_EQ(files::read(linked), "a second name");
    EXPECT_TRUE(fs::exists(scratch::file("full/stays")));
    EXPECT_FALSE(fs::exists(empty));
}
#endif

}  // namespace
