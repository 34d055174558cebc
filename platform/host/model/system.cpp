#include "tarn_sim/system.h"

#include <csignal>
#include <thread>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>
#else
#include <signal.h>
#include <unistd.h>

#include "tarn/atoms.h"
#endif

namespace tarn::sim::os {

namespace {

std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt flag is set from a signal handler");

}  // namespace

const std::atomic<int>& interrupt_flag() { return interrupted; }

void sleep_until(std::chrono::steady_clock::time_point when) { std::this_thread::sleep_until(when); }

// The system's global atom table on Windows, tarn's stand-in elsewhere.
bool add_atom(const std::string& name) { return GlobalAddAtomA(name.c_str()) != 0; }

#if defined(_WIN32)

std::filesystem::path executable_directory() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return {};
        if (n < name.size()) {
            name.resize(n);
            return std::filesystem::path(name).parent_path();
        }
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
}

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void set_binary(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

std::FILE* open_for_writing(const std::filesystem::path& file) { return _wfopen(file.c_str(), L"wb"); }

namespace {

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    int none = 0;
    // The first one is ours; a second goes on to the default handler.
    return interrupted.compare_exchange_strong(none, SIGINT) ? TRUE : FALSE;
}

}  // namespace

void catch_interrupts() { SetConsoleCtrlHandler(on_console_event, TRUE); }

#else

std::filesystem::path executable_directory() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void set_binary(std::FILE*) {}

std::FILE* open_for_writing(const std::filesystem::path& file) { return std::fopen(file.c_str(), "wb"); }

namespace {

// The first signal's number stays.
extern "C" void on_signal(int signal) {
    int none = 0;
    interrupted.compare_exchange_strong(none, signal);
}

}  // namespace

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: a write the signal interrupts, as into a full pipe, goes on
    // rather than failing, so the trace so far is still written.
    action.sa_flags = static_cast<int>(SA_RESTART);
    // A termination request asks for the same however often it comes:
    // timeout(1) sends it to the program and then to its process group.
    // Whoever must end a step that never returns sends SIGKILL.
    sigaction(SIGTERM, &action, nullptr);
    // SA_RESETHAND: a second Ctrl-C takes the default action, at once.
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
    sigaction(SIGINT, &action, nullptr);
}

#endif

}  // namespace tarn::sim::os
