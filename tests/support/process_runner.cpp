/*
 * Starts a program with chosen standard streams and environment and collects its exit status and
 * captured output, once with Windows calls and once with POSIX ones. The Child constructor
 * prepares the three streams, starts the program, closes its own copies of the writing ends and
 * gives each captured stream a thread that fills out_ or err_. wait lets the program end, joins
 * those threads and only then moves the texts into the Result. A Child destroyed without a wait
 * kills its program first.
 */
#include "process_runner.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace process {

namespace {

// The test's environment with the given "NAME=value" entries set over it.
template <typename Char>
std::vector<std::basic_string<Char>> environment_with(const Char* const* current,
                                                      const std::vector<std::basic_string<Char>>& settings) {
    std::vector<std::basic_string<Char>> entries;
    for (; *current != nullptr; ++current) entries.emplace_back(*current);
    for (const auto& setting : settings) {
        // The name keeps its equals sign, so PATH=x replaces PATH=/bin but leaves PATHEXT=y alone.
        // Settings are applied in turn, so the last of two with the same name wins.
        const auto name = std::basic_string_view<Char>(setting).substr(0, setting.find(Char('=')) + 1);
        std::erase_if(entries, [&](const auto& e) { return e.compare(0, name.size(), name) == 0; });
        entries.push_back(setting);
    }
    return entries;
}

}  // namespace

#if defined(_WIN32)

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// One argument as the C runtime's command-line splitting gives it back:
// quoted when it is empty or holds blanks or quotes, with the backslashes
// before a quote, and before the closing quote, doubled.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows. One before a quote becomes three, two
        // for itself and one to escape the quote; one before a letter stays one.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// Handles the program gets as its standard streams, and the ends of the
// capture pipes kept here.
struct Handles {
    HANDLE child[3] = {nullptr, nullptr, nullptr};
    HANDLE captured[3] = {nullptr, nullptr, nullptr};
    // Runs at the end of the Child constructor, also when that throws. Closing the writing ends
    // here is what lets read_all see the end of a pipe once the program is gone.
    ~Handles() {
        for (HANDLE h : child)
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        for (HANDLE h : captured)
            if (h != nullptr) CloseHandle(h);
    }
};

void open_stream(const Stream& stream, int fd, Handles& handles) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE& h = handles.child[fd];
    switch (stream.kind) {
    case Stream::Kind::inherit: {
        const HANDLE own = GetStdHandle(fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
        if (own == nullptr || own == INVALID_HANDLE_VALUE) return;
        // The duplicate is inheritable and belongs to Handles, so the destructor closes it and not
        // the test's own stream.
        if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &h, 0, TRUE, DUPLICATE_SAME_ACCESS))
            fail("cannot pass on standard stream " + std::to_string(fd));
        return;
    }
    case Stream::Kind::capture:
        if (fd == 0) throw std::invalid_argument("standard input cannot be captured");
        if (!CreatePipe(&handles.captured[fd], &h, &inheritable, 0)) fail("cannot make a pipe");
        // CreatePipe made both ends inheritable; the reading end is to stay in this process alone.
        SetHandleInformation(handles.captured[fd], HANDLE_FLAG_INHERIT, 0);
        return;
    case Stream::Kind::file:
        h = CreateFileW(stream.path.wstring().c_str(), fd == 0 ? GENERIC_READ : GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                        fd == 0 ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) fail("cannot open " + stream.path.string());
        return;
    case Stream::Kind::descriptor:
    case Stream::Kind::closed:
        break;
    }
    throw std::invalid_argument("descriptors of the test cannot be passed or closed on Windows");
}

// Owns the handle it is given. ReadFile fails once the last writing end is closed and the pipe is
// empty, which ends the loop.
void read_all(HANDLE from, std::string& into) {
    char chunk[1 << 16];
    DWORD n = 0;
    while (ReadFile(from, chunk, sizeof chunk, &n, nullptr) && n > 0) into.append(chunk, n);
    CloseHandle(from);
}

}  // namespace

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Options& options) {
    Handles handles;
    open_stream(options.in, 0, handles);
    open_stream(options.out, 1, handles);
    open_stream(options.err, 2, handles);

    std::wstring command = quoted(program.wstring());
    for (const auto& a : arguments) command += L" " + quoted(std::filesystem::path(a).wstring());

    // Left empty when there are no settings; CreateProcessW then gets a null pointer and the
    // program inherits the environment as it is.
    std::wstring block;
    if (!options.environment.empty()) {
        std::vector<std::wstring> settings;
        for (const auto& e : options.environment) settings.push_back(std::filesystem::path(e).wstring());
        std::vector<const wchar_t*> current;
        wchar_t* strings = GetEnvironmentStringsW();
        for (const wchar_t* s = strings; *s != L'\0'; s += std::wcslen(s) + 1) current.push_back(s);
        current.push_back(nullptr);
        for (const auto& e : environment_with(current.data(), settings)) block += e + L'\0';
        // current points into strings, so they are freed after environment_with has copied them.
        FreeEnvironmentStringsW(strings);
        // A second null ends the block, after the one that ends the last entry.
        block += L'\0';
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles.child[0];
    startup.hStdOutput = handles.child[1];
    startup.hStdError = handles.child[2];
    PROCESS_INFORMATION started{};
    // Wine, on a loaded machine, now and then fails to start a program with
    // ERROR_INTERNAL_ERROR and starts it when asked again; any other failure,
    // or that one three times, is the test's.
    for (int attempt = 1;; ++attempt) {
        // CreateProcessW may write into the command line, hence the modifiable buffer. TRUE lets
        // the program inherit the stream handles.
        if (CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                           block.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT, block.empty() ? nullptr : block.data(),
                           nullptr, &startup, &started))
            break;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) fail("cannot start " + program.string());
        Sleep(100);
    }
    CloseHandle(started.hThread);
    handle_ = started.hProcess;
    id_ = static_cast<long>(started.dwProcessId);
    // Each captured stream has its own thread: were they read in turn, a program that fills the
    // second pipe while the first is being read would block for good.
    for (int fd : {1, 2}) {
        if (handles.captured[fd] == nullptr) continue;
        readers_.emplace_back(read_all, handles.captured[fd], std::ref(fd == 1 ? out_ : err_));
        // The thread closes the handle from here on, so the destructor of Handles must not.
        handles.captured[fd] = nullptr;
    }
}

Child::~Child() {
    if (waited_) return;
    TerminateProcess(handle_, 1);
    // Also joins the readers; destroying a thread that is still joinable would end the test
    // program.
    wait();
}

// To be called once, as it closes the process handle and moves the texts out. The joins last until
// every copy of a writing end is closed, including one inherited by a process that the program
// started.
Result Child::wait() {
    WaitForSingleObject(handle_, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(handle_, &status);
    CloseHandle(handle_);
    waited_ = true;
    for (auto& r : readers_) r.join();
    Result result;
    result.code = static_cast<int>(status);
    result.out = std::move(out_);
    result.err = std::move(err_);
    return result;
}

#else

namespace {

// Takes the error as an argument because posix_spawn returns its error, while pipe2 leaves it in
// errno.
[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Owns the descriptor. A read of 0 means that all writing ends are closed; an interrupted read is
// tried again.
void read_all(int from, std::string& into) {
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, chunk, sizeof chunk);
        if (n > 0) into.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(from);
}

// The file actions that set the program's standard streams up, and the
// descriptors kept here until it has started.
struct Actions {
    posix_spawn_file_actions_t actions;
    int captured[3] = {-1, -1, -1};  // the reading ends
    int child_ends[3] = {-1, -1, -1};
    Actions() { posix_spawn_file_actions_init(&actions); }
    ~Actions() {
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : captured)
            if (fd >= 0) ::close(fd);
        close_child_ends();
    }
    void close_child_ends() {
        // Set to -1 as they are closed, so the destructor's second call cannot close a number that
        // has been reused since.
        for (int& fd : child_ends)
            if (fd >= 0) ::close(std::exchange(fd, -1));
    }
};

void open_stream(const Stream& stream, int fd, Actions& a) {
    switch (stream.kind) {
    case Stream::Kind::inherit:
        return;
    case Stream::Kind::capture: {
        if (fd == 0) throw std::invalid_argument("standard input cannot be captured");
        // Close-on-exec, so no other program started meanwhile holds the
        // pipe open; the copy on fd is not.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) fail(errno, "cannot make a pipe");
        a.captured[fd] = ends[0];
        a.child_ends[fd] = ends[1];
        posix_spawn_file_actions_adddup2(&a.actions, ends[1], fd);
        return;
    }
    case Stream::Kind::file:
        // The file is opened during the start of the program, not here, so a missing input file
        // goes unnoticed by this function.
        posix_spawn_file_actions_addopen(&a.actions, fd, stream.path.c_str(),
                                         fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return;
    case Stream::Kind::descriptor:
        // The actions run in the order they were added: input, output, error. With output
        // captured, descriptor 1 given for error means the pipe just put there, so both streams
        // reach out_.
        posix_spawn_file_actions_adddup2(&a.actions, stream.descriptor, fd);
        return;
    case Stream::Kind::closed:
        posix_spawn_file_actions_addclose(&a.actions, fd);
        return;
    }
}

}  // namespace

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Options& options) {
    Actions a;
    open_stream(options.in, 0, a);
    open_stream(options.out, 1, a);
    open_stream(options.err, 2, a);

    std::vector<std::string> args{program.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of args, which must not change until posix_spawn returns; envp
    // depends on environment in the same way.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto environment = environment_with<char>(environ, options.environment);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    if (const int error = posix_spawn(&pid, program.c_str(), &a.actions, nullptr, argv.data(), envp.data()); error != 0)
        fail(error, "cannot start " + program.string());
    id_ = pid;
    // Must come before any wait: a writing end still open here would keep read_all from ever
    // reaching the end of the pipe.
    a.close_child_ends();
    for (int fd : {1, 2}) {
        if (a.captured[fd] < 0) continue;
        // The exchange hands the descriptor to the thread, leaving -1 for the destructor of
        // Actions.
        readers_.emplace_back(read_all, std::exchange(a.captured[fd], -1), std::ref(fd == 1 ? out_ : err_));
    }
}

Child::~Child() {
    if (waited_) return;
    ::kill(static_cast<pid_t>(id_), SIGKILL);
    wait();
}

// Meant for the time before wait, after which the system may give the id to another process.
void Child::signal(int number) const { ::kill(static_cast<pid_t>(id_), number); }

Result Child::wait() {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(id_), &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    for (auto& r : readers_) r.join();
    Result result;
    // A normal exit with 3 sets code to 3; an end by SIGKILL sets signal to 9 and leaves code at
    // its initial value.
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = std::move(out_);
    result.err = std::move(err_);
    return result;
}

#endif

}  // namespace process
