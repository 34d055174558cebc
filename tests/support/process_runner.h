// Running programs from tests: a program with its arguments, each standard
// stream inherited, captured, or from or to a file, and its exit status. The
// arguments reach the program as given, with no shell between (on Windows
// quoted as the C runtime splits a command line), under Wine too.
//
//   const auto r = process::run(tarnsim, {"check", model.string()});
//   EXPECT_EQ(r.code, 0) << r.err;
//
// (Not named process.h: the Windows C runtime has a header of that name,
// which MinGW's thread headers include.)
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace process {

// Where one standard stream of the program goes.
struct Stream {
    enum class Kind { inherit, capture, file, descriptor, closed };
    Kind kind = Kind::inherit;
    std::filesystem::path path;  // file: read for standard input, else made anew
    int descriptor = -1;         // descriptor: one of the test's own (not on Windows)
};

inline Stream inherit() { return {}; }
// Into Result::out or Result::err; standard output and error only.
inline Stream capture() { return {Stream::Kind::capture, {}, -1}; }
inline Stream file(std::filesystem::path path) { return {Stream::Kind::file, std::move(path), -1}; }
#if !defined(_WIN32)
inline Stream descriptor(int fd) { return {Stream::Kind::descriptor, {}, fd}; }
// Closed in the program, as a shell's >&- leaves it.
inline Stream closed() { return {Stream::Kind::closed, {}, -1}; }
#endif

// The null device, as a program's standard input: it reads nothing, so no
// test's program takes what the test's own standard input holds.
#if defined(_WIN32)
inline Stream nothing() { return file("NUL"); }
#else
inline Stream nothing() { return file("/dev/null"); }
#endif

struct Options {
    Stream in = nothing();
    Stream out = capture();
    Stream err = capture();
    // "NAME=value" entries set over the test's own environment.
    std::vector<std::string> environment;
};

struct Result {
    int code = -1;    // the exit status; -1 when a signal ended the program
    int signal = 0;   // the signal that ended it, else 0
    std::string out;  // what was captured, byte for byte
    std::string err;
};

// A running program. Destroyed before wait(), it is killed and waited for, so
// a test that fails early leaves nothing running.
class Child {
public:
    // Throws std::system_error when the program cannot be started.
    Child(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Options& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    long id() const { return id_; }
#if !defined(_WIN32)
    void signal(int number) const;
#endif
    // Waits for the program to end and for its captured output.
    Result wait();

private:
    long id_ = 0;
#if defined(_WIN32)
    void* handle_ = nullptr;  // the process's handle
#endif
    bool waited_ = false;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

inline Result run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const Options& options = {}) {
    return Child(program, arguments, options).wait();
}

}  // namespace process
