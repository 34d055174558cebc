// The operating system as tarn's own platform uses it: files and the
// standard streams, directories, signals and faults, memory pages, the clock, dynamic libraries and the
// global atom table, behind one interface. RealSystem is the one that runs, with a POSIX
// and a Windows branch of each call; a test puts another in its place to
// count calls or to make one fail:
//
//   struct FullDisk : tarn::os::RealSystem {
//       tarn::os::Result write(tarn::os::Descriptor, const void*, std::size_t) override {
//           return tarn::os::Result::failed(ENOSPC);
//       }
//   } full;
//   tarn::os::Substitute use(full);   // until the end of the scope
//   ...                               // every write through the seam now fails
//
// Nothing here throws; a call that fails answers the system's error number.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarn::os {

// An open file as the system numbers it: a file descriptor (on Windows the C
// runtime's). The standard streams are 0, 1 and 2.
using Descriptor = int;
inline constexpr Descriptor no_descriptor = -1;
inline constexpr Descriptor standard_input = 0;
inline constexpr Descriptor standard_output = 1;
inline constexpr Descriptor standard_error = 2;

// A call's answer: a count or a descriptor, or the error number (errno) it
// failed with.
struct Result {
    std::int64_t value = 0;
    int error = 0;
    explicit operator bool() const { return error == 0; }
    static Result failed(int error) { return {-1, error}; }
};

// A file as the system knows it, whatever name it is reached by.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;  // inode; on Windows the file index
    bool regular = false;    // a plain file, not a device, pipe or directory
    bool operator==(const FileIdentity& other) const { return device == other.device && file == other.file; }
};

// An exported symbol of a library: its address, and whether it is code.
struct Symbol {
    void* address = nullptr;
    bool code = false;
};

using Library = void*;  // a loaded library; null for none

// A fault as a fault handler is told of it: the signal, and for a memory
// fault the address it touched (null for the others).
struct Fault {
    int signal = 0;
    const void* address = nullptr;
    // On Windows a fault is told twice: first before the program's own
    // handlers have it (an exception a library catches itself), when only a
    // retry is taken, then once none of them has.
    bool first_chance = false;
};

// What follows a fault: the faulting instruction runs again (the handler made
// its cause go away), the fault's default course (the process ends by the
// signal), or the process ends at once with status `status`.
struct FaultAnswer {
    enum class Then { retry, default_action, end } then = Then::default_action;
    int status = 0;
};

using FaultHandler = FaultAnswer (*)(const Fault&);

enum class PageAccess { none, read, read_write };

class System {
public:
    virtual ~System() = default;

    // ---- Files. Bytes in and out, no newline translation.
    // Creates or replaces the file. An open waiting on a FIFO that a signal
    // interrupts waits on, unless the signal set the stop flag (EINTR then).
    virtual Result open_for_writing(const std::filesystem::path& file) = 0;
    // Creates the file only if nothing has that name yet (a symbolic link
    // counts, wherever it points): EEXIST otherwise. What an output opened so
    // may remove again when it fails, as nobody else's file can be behind it.
    virtual Result create_for_writing(const std::filesystem::path& file) = 0;
    // Removes the file by that name if it is still the file of that identity
    // (taken from the output's open descriptor), a regular file reached by no
    // symbolic link and by no other name: 0, ENOENT when the name leads
    // elsewhere or nowhere, EPERM when the file is no regular one or has
    // other names, or the system's error. Never a device, a pipe or a link.
    virtual int remove_output(const std::filesystem::path& file, const FileIdentity& own) = 0;
    virtual Result open_for_reading(const std::filesystem::path& file) = 0;
    // One write or read: part of the bytes may go; EINTR when a signal came
    // before any did. A read answers 0 at the end of the file.
    virtual Result write(Descriptor d, const void* data, std::size_t size) = 0;
    virtual Result read(Descriptor d, void* data, std::size_t size) = 0;
    // Back to the start of the file.
    virtual Result rewind(Descriptor d) = 0;
    // Waits until the descriptor takes a write of up to atomic_write_size
    // bytes without blocking, at most for the timeout: false when it did not.
    virtual bool wait_writable(Descriptor d, std::chrono::milliseconds timeout) = 0;
    // 0, or the error of the close (a delayed write error among them).
    virtual int close(Descriptor d) = 0;
    virtual bool is_terminal(Descriptor d) = 0;
    // Bytes out as they are: no newline translation on Windows.
    virtual void set_binary(Descriptor d) = 0;
    virtual std::optional<FileIdentity> identity(const std::filesystem::path& file) = 0;
    virtual std::optional<FileIdentity> identity(Descriptor d) = 0;

    // ---- Directories.
    // Makes a new directory under parent, named prefix and a random part,
    // which only this user may enter: its path, or an empty one with the
    // error in error.
    virtual std::filesystem::path make_temporary_directory(const std::filesystem::path& parent,
                                                           const std::string& prefix, int& error) = 0;
    // Makes one directory, which only this user may enter: 0, EEXIST when
    // the name is taken (by whatever: a file, a link, a directory), or the
    // system's error.
    virtual int make_directory(const std::filesystem::path& dir) = 0;
    // Removes the directory and everything in it; a symbolic link in it goes
    // as a link, what it points to stays. 0, or the first error.
    virtual int remove_tree(const std::filesystem::path& dir) = 0;

    // ---- The standard streams.
    // Opens the null device onto each of descriptors 0, 1 and 2 that is
    // closed, so that no file opened later takes its number; answers which
    // were closed (bit d for descriptor d).
    virtual unsigned open_closed_standard_descriptors() = 0;

    // ---- Signals.
    // From this call on, the first signal that would end the process sets the
    // stop flag to its number and the process goes on: Ctrl-C (SIGINT, and on
    // Windows Ctrl-Break), and outside Windows SIGTERM, SIGHUP, SIGQUIT and
    // every other catchable signal whose default ends the process. A second
    // SIGINT or SIGQUIT (a second Ctrl-C or Ctrl-Break on Windows) ends the
    // process at once, as its default action does, once it has removed what
    // remove_on_abrupt_end names; SIGTERM and the others ask for the same
    // however often they come. SIGPIPE and SIGXFSZ are ignored, so a write
    // fails with EPIPE or EFBIG instead. Signals interrupt blocked writes
    // (EINTR) rather than restarting them.
    virtual void catch_stop_signals() = 0;
    // Only SIGPIPE and SIGXFSZ ignored, as catch_stop_signals does: for a
    // program that writes files but is not to be stopped after a step.
    virtual void ignore_write_signals() = 0;
    virtual const std::atomic<int>& stop_flag() = 0;
    // What a second Ctrl-C or Ctrl-\ removes as it ends the process at once:
    // each file given, as remove_output removes it (only the regular file of
    // that identity, by that name, with no other name), then each directory
    // given (own: none) if it is empty by then. For what the process made
    // and would otherwise leave behind half written: a partial page, scratch
    // files. At most abrupt_end_removals at once, each name at most
    // max_abrupt_end_name characters; false, nothing taken, beyond that.
    virtual bool remove_on_abrupt_end(const std::filesystem::path& file, const std::optional<FileIdentity>& own) = 0;
    // The file (or directory) given is no longer removed: it is whole, or gone.
    virtual void keep_on_abrupt_end(const std::filesystem::path& file) = 0;

    // ---- Faults. From this call on, a fault of the program's own making
    // (SIGSEGV, SIGBUS, SIGFPE, SIGILL; on Windows the matching exceptions,
    // under those numbers) calls `handler` at once, on a stack of its own, so
    // that a stack overflow is caught too. The handler runs where the fault
    // came, as a signal handler does: only async-signal-safe work (writes
    // through this seam, no allocation, no lock). Its answer says what
    // follows; an end removes what remove_on_abrupt_end names first.
    virtual void catch_faults(FaultHandler handler) = 0;

    // ---- Memory pages, whole pages at a time: for memory that faults when
    // it is touched where it must not be.
    virtual std::size_t page_size() = 0;
    // Zeroed pages that may be read and written; null when there is no room.
    virtual void* map_pages(std::size_t bytes) = 0;
    virtual void unmap_pages(void* pages, std::size_t bytes) = 0;
    // Whether the pages now take what `access` allows. Async-signal-safe.
    virtual bool protect_pages(void* pages, std::size_t bytes, PageAccess access) = 0;

    // ---- The clock.
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_until(std::chrono::steady_clock::time_point when) = 0;
    // Microseconds since 1970 on the wall clock.
    virtual std::uint64_t wall_clock_us() = 0;

    // ---- Dynamic libraries.
    // Loads the file with every import bound at once, so a missing library
    // or operation fails here, with the loader's text (or, on Windows, which
    // import does not bind) in error.
    virtual Library load_library(const std::filesystem::path& file, std::string& error) = 0;
    // Loads the library of that file name by the platform's ordinary search.
    virtual Library search_library(const char* name, std::string& error) = 0;
    // The library of that file name if this process has loaded it already;
    // loads nothing. Give it back with close_library.
    virtual Library loaded_library(const char* name) = 0;
    virtual Symbol symbol(Library library, const char* name) = 0;
    // The file the library was loaded from; empty when unknown.
    virtual std::string library_file(Library library) = 0;
    // The files of every library the process has loaded, and of the program.
    virtual std::vector<std::filesystem::path> loaded_library_files() = 0;
    virtual void close_library(Library library) = 0;

    // ---- The program.
    // The directory of the running program; empty when it cannot be found.
    virtual std::filesystem::path executable_directory() = 0;
    // The value of an environment variable; nullopt when it is not set.
    virtual std::optional<std::string> environment(const char* name) = 0;

    // ---- The global atom table (the system's on Windows, libtarnatoms
    // elsewhere).
    // Adds one reference, creating the atom; false when the table refuses it.
    virtual bool add_atom(const std::string& name) = 0;
    // Drops one reference; false when there is no such atom.
    virtual bool delete_atom(const std::string& name) = 0;
    // The references the atom holds, 0 when absent; nullopt when the table
    // cannot say.
    virtual std::optional<unsigned> atom_references(const std::string& name) = 0;
};

// The operating system itself.
class RealSystem : public System {
public:
    Result open_for_writing(const std::filesystem::path& file) override;
    Result create_for_writing(const std::filesystem::path& file) override;
    int remove_output(const std::filesystem::path& file, const FileIdentity& own) override;
    Result open_for_reading(const std::filesystem::path& file) override;
    Result write(Descriptor d, const void* data, std::size_t size) override;
    Result read(Descriptor d, void* data, std::size_t size) override;
    Result rewind(Descriptor d) override;
    bool wait_writable(Descriptor d, std::chrono::milliseconds timeout) override;
    int close(Descriptor d) override;
    bool is_terminal(Descriptor d) override;
    void set_binary(Descriptor d) override;
    std::optional<FileIdentity> identity(const std::filesystem::path& file) override;
    std::optional<FileIdentity> identity(Descriptor d) override;
    std::filesystem::path make_temporary_directory(const std::filesystem::path& parent, const std::string& prefix,
                                                   int& error) override;
    int make_directory(const std::filesystem::path& dir) override;
    int remove_tree(const std::filesystem::path& dir) override;
    unsigned open_closed_standard_descriptors() override;
    void catch_stop_signals() override;
    void ignore_write_signals() override;
    const std::atomic<int>& stop_flag() override;
    bool remove_on_abrupt_end(const std::filesystem::path& file, const std::optional<FileIdentity>& own) override;
    void keep_on_abrupt_end(const std::filesystem::path& file) override;
    void catch_faults(FaultHandler handler) override;
    std::size_t page_size() override;
    void* map_pages(std::size_t bytes) override;
    void unmap_pages(void* pages, std::size_t bytes) override;
    bool protect_pages(void* pages, std::size_t bytes, PageAccess access) override;
    std::chrono::steady_clock::time_point now() override;
    void sleep_until(std::chrono::steady_clock::time_point when) override;
    std::uint64_t wall_clock_us() override;
    Library load_library(const std::filesystem::path& file, std::string& error) override;
    Library search_library(const char* name, std::string& error) override;
    Library loaded_library(const char* name) override;
    Symbol symbol(Library library, const char* name) override;
    std::string library_file(Library library) override;
    std::vector<std::filesystem::path> loaded_library_files() override;
    void close_library(Library library) override;
    std::filesystem::path executable_directory() override;
    std::optional<std::string> environment(const char* name) override;
    bool add_atom(const std::string& name) override;
    bool delete_atom(const std::string& name) override;
    std::optional<unsigned> atom_references(const std::string& name) override;
};

// The system every call of tarn's platform goes to: the real one unless a
// Substitute has put another in place.
System& current();

// Puts a system in place of the current one for its lifetime; the one before
// comes back when it ends. For tests, on one thread.
class Substitute {
public:
    explicit Substitute(System& system);
    ~Substitute();
    Substitute(const Substitute&) = delete;
    Substitute& operator=(const Substitute&) = delete;

private:
    System* previous_;
};

// The room for removals at an abrupt end: a run's page and its two scratch
// files with their directory, and to spare.
inline constexpr std::size_t abrupt_end_removals = 8;
inline constexpr std::size_t max_abrupt_end_name = 4096;

// ---- Writing whole buffers ----------------------------------------------

// The most a write after a stop hands over at once: what a pipe takes whole
// once it has room for any of it (PIPE_BUF on Linux).
inline constexpr std::size_t atomic_write_size = 4096;

// How long an output may take nothing once a stop has been asked for, before
// what it has not taken is given up.
inline constexpr std::chrono::seconds stalled_output_grace{2};

struct Written {
    std::size_t bytes = 0;  // written before the end or the failure
    int error = 0;          // the error of the failed write; 0 when all went
    bool stalled = false;   // given up: the output took nothing within the grace after a stop
    explicit operator bool() const { return error == 0 && !stalled; }
};

// Writes all the bytes through current(), going on after a write that a
// signal interrupted or that took only part. Once the stop flag is set it
// waits for room before each part, and gives up an output that takes nothing
// for stalled_output_grace, so a run asked to stop ends in bounded time.
Written write_all(Descriptor d, std::span<const char> bytes);

// Why a write_all failed, for a message: the system's text for the error
// ("No space left on device"), or for a stalled output "it took nothing for
// 2 s after the stop; 120 bytes are lost".
std::string describe(const Written& written, std::size_t size);

// The system's text for an error number.
std::string error_text(int error);

// ---- Files by name ------------------------------------------------------

// Whether two names reach one regular file, as the system sees them: the
// same device and file number where both exist, else the same resolved path
// (a file about to be made). Devices, pipes and directories are no file to
// overwrite and never count, so /dev/null may take any number of outputs.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- Reading whole files ------------------------------------------------

// Reads the whole file through current() into text: 0, the error of opening
// or reading it, or EFBIG when it holds more than limit bytes (then text holds
// the first limit bytes).
int read_file(const std::filesystem::path& file, std::string& text, std::size_t limit);

}  // namespace tarn::os
