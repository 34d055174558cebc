// The real operating system behind the seam: a POSIX and a Windows branch of
// each call, and what is the same on both.
#include "tarn/system.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#else
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarn/atoms.h"
#endif

namespace tarn::os {

namespace {

RealSystem real_system;
System* in_use = &real_system;

std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");

// What an abrupt end removes, read by a signal handler (outside Windows):
// an entry is filled in before it is marked used, and marked unused before
// it is filled in again.
struct AbruptRemoval {
    std::atomic<bool> used{false};
    bool directory = false;
    FileIdentity own;
    std::filesystem::path::value_type name[max_abrupt_end_name + 1] = {};
};
static_assert(std::atomic<bool>::is_always_lock_free, "abrupt removals are read by a signal handler");
AbruptRemoval abrupt_removals[abrupt_end_removals];

// The removals of an abrupt end, files first, then the directories they
// were in.
template <typename RemoveFile, typename RemoveDirectory>
void remove_before_abrupt_end(RemoveFile remove_file, RemoveDirectory remove_directory) {
    for (const bool directories : {false, true})
        for (auto& r : abrupt_removals)
            if (r.used.load(std::memory_order_acquire) && r.directory == directories) {
                if (directories) remove_directory(r.name);
                else remove_file(r.name, r.own);
            }
}

// The handler catch_faults was given; read by the fault handler.
std::atomic<FaultHandler> fault_handler{nullptr};
static_assert(std::atomic<FaultHandler>::is_always_lock_free, "the fault handler is read in a signal handler");

}  // namespace

System& current() { return *in_use; }

Substitute::Substitute(System& system) : previous_(in_use) { in_use = &system; }
Substitute::~Substitute() { in_use = previous_; }

// ---- What both branches share ---------------------------------------------

const std::atomic<int>& RealSystem::stop_flag() { return stop_signal; }

bool RealSystem::remove_on_abrupt_end(const std::filesystem::path& file, const std::optional<FileIdentity>& own) {
    const auto& name = file.native();
    if (name.empty() || name.size() > max_abrupt_end_name) return false;
    keep_on_abrupt_end(file);
    for (auto& r : abrupt_removals) {
        if (r.used.load(std::memory_order_acquire)) continue;
        std::copy(name.begin(), name.end(), r.name);
        r.name[name.size()] = 0;
        r.directory = !own.has_value();
        r.own = own.value_or(FileIdentity{});
        r.used.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

void RealSystem::keep_on_abrupt_end(const std::filesystem::path& file) {
    for (auto& r : abrupt_removals)
        if (r.used.load(std::memory_order_acquire) && file.native() == r.name)
            r.used.store(false, std::memory_order_release);
}

std::chrono::steady_clock::time_point RealSystem::now() { return std::chrono::steady_clock::now(); }

void RealSystem::sleep_until(std::chrono::steady_clock::time_point when) { std::this_thread::sleep_until(when); }

std::uint64_t RealSystem::wall_clock_us() {
    using namespace std::chrono;
    const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

std::string error_text(int error) { return std::strerror(error); }

// std::filesystem removes a symbolic link as a link, never what it points to.
int RealSystem::remove_tree(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ec ? (ec.value() != 0 ? ec.value() : EIO) : 0;
}

std::optional<std::string> RealSystem::environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

Written write_all(Descriptor d, std::span<const char> bytes) {
    System& os = current();
    Written w;
    std::optional<std::chrono::steady_clock::time_point> give_up_at;
    while (w.bytes < bytes.size()) {
        std::size_t part = bytes.size() - w.bytes;
        if (os.stop_flag().load(std::memory_order_relaxed) != 0) {
            const auto now = os.now();
            if (!give_up_at) give_up_at = now + stalled_output_grace;
            if (now >= *give_up_at) {
                w.stalled = true;
                return w;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up_at - now);
            if (!os.wait_writable(d, left)) continue;
            part = std::min(part, atomic_write_size);
        }
        const Result r = os.write(d, bytes.data() + w.bytes, part);
        if (!r) {
            if (r.error == EINTR) continue;
            w.error = r.error;
            return w;
        }
        if (r.value <= 0) {  // a write that takes nothing and says nothing
            w.error = EIO;
            return w;
        }
        w.bytes += static_cast<std::size_t>(r.value);
        give_up_at.reset();  // it took some: the grace starts again
    }
    return w;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    System& os = current();
    const auto ia = os.identity(a);
    const auto ib = os.identity(b);
    if ((ia && !ia->regular) || (ib && !ib->regular)) return false;
    if (ia && ib) return *ia == *ib;
    if (ia || ib) return false;  // one is there, the other not yet
    std::error_code ec;
    const auto ra = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ec), ec);
    const auto rb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, ec), ec);
    return ra == rb;
}

int read_file(const std::filesystem::path& file, std::string& text, std::size_t limit) {
    System& os = current();
    text.clear();
    const Result opened = os.open_for_reading(file);
    if (!opened) return opened.error;
    const auto d = static_cast<Descriptor>(opened.value);
    int error = 0;
    char chunk[1 << 16];
    for (;;) {
        const std::size_t room = limit - text.size();
        const Result r = os.read(d, chunk, std::min(sizeof chunk, room == 0 ? std::size_t{1} : room));
        if (!r) {
            if (r.error == EINTR) continue;
            error = r.error;
            break;
        }
        if (r.value == 0) break;
        if (room == 0) {
            error = EFBIG;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(r.value));
    }
    os.close(d);
    return error;
}

std::string describe(const Written& written, std::size_t size) {
    if (written.error != 0) return error_text(written.error);
    if (!written.stalled) return "no error";
    return "it took nothing for " + std::to_string(stalled_output_grace.count()) +
           " s after the run was asked to stop; the last " + std::to_string(size - written.bytes) +
           " bytes are lost";
}

#if defined(_WIN32)

// ---- Windows ---------------------------------------------------------------

namespace {

std::string windows_error_text(DWORD code) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n != 0 ? std::string(text, n) : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message + " (error " + std::to_string(code) + ")";
}

// One library that an image imports, and what it takes from it.
struct ImportedLibrary {
    std::string name;
    std::vector<std::uint16_t> ordinals;
    std::vector<std::string> symbols;
};

// The import table of a PE32+ file, read from the file so that none of its
// code runs. Empty when the file is no such image; every read is bounded, so
// a damaged file gives a shorter table, never a fault.
std::vector<ImportedLibrary> imports_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto read = [&](std::size_t offset, auto& value) {
        if (offset > image.size() || image.size() - offset < sizeof value) return false;
        std::memcpy(&value, image.data() + offset, sizeof value);
        return true;
    };
    IMAGE_DOS_HEADER dos;
    if (!read(0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) return {};
    const auto nt_offset = static_cast<std::size_t>(dos.e_lfanew);
    IMAGE_NT_HEADERS64 nt;
    if (!read(nt_offset, nt) || nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
        return {};
    std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
    const std::size_t first_section =
        nt_offset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (!read(first_section + i * sizeof(IMAGE_SECTION_HEADER), sections[i])) return {};
    const auto file_offset = [&](std::uint64_t rva) -> std::optional<std::size_t> {
        for (const auto& s : sections)
            if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.SizeOfRawData)
                return static_cast<std::size_t>(rva - s.VirtualAddress + s.PointerToRawData);
        return std::nullopt;
    };
    const auto string_at = [&](std::uint64_t rva) {
        std::string text;
        if (const auto at = file_offset(rva))
            for (std::size_t i = *at; i < image.size() && image[i] != '\0'; ++i) text.push_back(image[i]);
        return text;
    };

    std::vector<ImportedLibrary> libraries;
    const auto& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const auto descriptors = file_offset(directory.VirtualAddress);
    if (directory.VirtualAddress == 0 || !descriptors) return {};
    for (std::size_t d = *descriptors;; d += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR descriptor;
        if (!read(d, descriptor) || descriptor.Name == 0) break;
        ImportedLibrary library{string_at(descriptor.Name), {}, {}};
        const DWORD thunks = descriptor.OriginalFirstThunk != 0 ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
        if (const auto first = file_offset(thunks)) {
            for (std::size_t t = *first;; t += sizeof(std::uint64_t)) {
                std::uint64_t thunk = 0;
                if (!read(t, thunk) || thunk == 0) break;
                if ((thunk & IMAGE_ORDINAL_FLAG64) != 0)
                    library.ordinals.push_back(static_cast<std::uint16_t>(IMAGE_ORDINAL64(thunk)));
                else
                    library.symbols.push_back(string_at((thunk & 0x7FFFFFFFu) + 2));  // past the hint
            }
        }
        libraries.push_back(std::move(library));
    }
    return libraries;
}

// The libraries an image's imports were looked up in, held until the image
// itself has loaded so that each is loaded once.
struct HeldLibraries {
    std::vector<HMODULE> modules;
    HeldLibraries() = default;
    HeldLibraries(const HeldLibraries&) = delete;
    HeldLibraries& operator=(const HeldLibraries&) = delete;
    ~HeldLibraries() {
        for (HMODULE m : modules) FreeLibrary(m);
    }
};

// The first import of the image that does not bind, as "CanAdapter.dll lacks
// ordinal 5" or "CanAdapter.dll is not found: <the loader's text>"; empty
// when all bind. Each library is found as the loader finds it: the one
// already loaded under that name, else the file beside the image, else the
// default search.
std::string unresolved_import(const std::filesystem::path& image, HeldLibraries& held) {
    for (const auto& library : imports_of(image)) {
        HMODULE module = GetModuleHandleA(library.name.c_str());
        if (module == nullptr) {
            const auto beside = image.parent_path() / library.name;
            std::error_code ignored;
            const bool is_beside = std::filesystem::is_regular_file(beside, ignored);
            module = is_beside ? LoadLibraryExW(beside.c_str(), nullptr,
                                                LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)
                               : LoadLibraryExA(library.name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
            if (module == nullptr) {
                const DWORD code = GetLastError();
                if (code == ERROR_MOD_NOT_FOUND && !is_beside)
                    return library.name + " is not found: " + windows_error_text(code);
                return library.name + " does not load: " + windows_error_text(code);
            }
            held.modules.push_back(module);
        }
        for (std::uint16_t ordinal : library.ordinals)
            if (GetProcAddress(module, MAKEINTRESOURCEA(ordinal)) == nullptr)
                return library.name + " lacks ordinal " + std::to_string(ordinal);
        for (const auto& symbol : library.symbols)
            if (GetProcAddress(module, symbol.c_str()) == nullptr) return library.name + " lacks " + symbol;
    }
    return {};
}

std::optional<FileIdentity> identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return std::nullopt;
    FileIdentity id;
    id.device = info.dwVolumeSerialNumber;
    id.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    id.regular = GetFileType(handle) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return id;
}

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    int none = 0;
    // The first one is ours; a second goes on to the default handler, which
    // ends the process, once what it would leave half written is removed.
    // The handler runs on a thread of its own, so any call may be made.
    if (stop_signal.compare_exchange_strong(none, SIGINT)) return TRUE;
    remove_before_abrupt_end([](const wchar_t* name, const FileIdentity& own) { real_system.remove_output(name, own); },
                             [](const wchar_t* name) { RemoveDirectoryW(name); });
    return FALSE;
}

// ntdll's NtQueryInformationAtom, the one call that tells an atom's
// references; looked up at run time, so the program imports no more than
// KERNEL32.dll.
struct AtomBasicInformation {
    USHORT references;
    USHORT pinned;
    USHORT name_length;
    WCHAR name[256];
};
using QueryAtom = LONG(NTAPI*)(ATOM, int, void*, ULONG, ULONG*);

}  // namespace

Result RealSystem::open_for_writing(const std::filesystem::path& file) {
    const int d = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    return d >= 0 ? Result{d, 0} : Result::failed(errno);
}

Result RealSystem::create_for_writing(const std::filesystem::path& file) {
    const int d = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    return d >= 0 ? Result{d, 0} : Result::failed(errno);
}

// The name is opened without following a reparse point (a symbolic link or a
// junction), and the file goes when that handle closes, so what is removed is
// what was checked.
int RealSystem::remove_output(const std::filesystem::path& file, const FileIdentity& own) {
    const HANDLE named = CreateFileW(file.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) return ENOENT;
    BY_HANDLE_FILE_INFORMATION info;
    const auto id = identity_of(named);
    int error = 0;
    if (!id || !(*id == own) || !GetFileInformationByHandle(named, &info)) {
        error = ENOENT;
    } else if (!id->regular || info.nNumberOfLinks != 1 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = EPERM;
    } else {
        FILE_DISPOSITION_INFO gone{TRUE};
        if (!SetFileInformationByHandle(named, FileDispositionInfo, &gone, sizeof gone)) error = EACCES;
    }
    CloseHandle(named);
    return error;
}

Result RealSystem::open_for_reading(const std::filesystem::path& file) {
    const int d = _wopen(file.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    return d >= 0 ? Result{d, 0} : Result::failed(errno);
}

Result RealSystem::write(Descriptor d, const void* data, std::size_t size) {
    const int n = _write(d, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
    return n >= 0 ? Result{n, 0} : Result::failed(errno);
}

Result RealSystem::read(Descriptor d, void* data, std::size_t size) {
    const int n = _read(d, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
    return n >= 0 ? Result{n, 0} : Result::failed(errno);
}

Result RealSystem::rewind(Descriptor d) { return _lseeki64(d, 0, SEEK_SET) == 0 ? Result{} : Result::failed(errno); }

// A pipe gives no sign of its room; the write itself is the wait.
bool RealSystem::wait_writable(Descriptor, std::chrono::milliseconds) { return true; }

int RealSystem::close(Descriptor d) { return _close(d) == 0 ? 0 : errno; }

bool RealSystem::is_terminal(Descriptor d) { return _isatty(d) != 0; }

void RealSystem::set_binary(Descriptor d) { _setmode(d, _O_BINARY); }

std::optional<FileIdentity> RealSystem::identity(const std::filesystem::path& file) {
    const HANDLE handle = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    const auto id = identity_of(handle);
    CloseHandle(handle);
    return id;
}

std::optional<FileIdentity> RealSystem::identity(Descriptor d) {
    return identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(d)));
}

// Windows gives a new directory its parent's permissions; the user's
// temporary directory is the user's alone.
int RealSystem::make_directory(const std::filesystem::path& dir) {
    if (CreateDirectoryW(dir.c_str(), nullptr)) return 0;
    const DWORD code = GetLastError();
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? EEXIST
           : code == ERROR_PATH_NOT_FOUND                             ? ENOENT
           : code == ERROR_ACCESS_DENIED                              ? EACCES
                                                                      : EIO;
}

std::filesystem::path RealSystem::make_temporary_directory(const std::filesystem::path& parent,
                                                           const std::string& prefix, int& error) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    std::uint64_t state = static_cast<std::uint64_t>(counter.QuadPart) ^ (std::uint64_t{GetCurrentProcessId()} << 32);
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = prefix;
        for (int i = 0; i < 10; ++i) {
            state = state * 6364136223846793005u + 1442695040888963407u;  // a step of a 64-bit LCG
            name += digits[(state >> 33) % 36];
        }
        const auto dir = parent / name;
        error = make_directory(dir);
        if (error == 0) return dir;
        if (error != EEXIST) return {};
    }
    return {};
}

unsigned RealSystem::open_closed_standard_descriptors() {
    unsigned closed = 0;
    for (Descriptor d : {standard_input, standard_output, standard_error}) {
        const intptr_t handle = _get_osfhandle(d);
        if (handle != -1 && handle != -2) continue;
        closed |= 1u << d;
        const int null = _wopen(L"NUL", d == standard_input ? _O_RDONLY : _O_WRONLY);
        if (null >= 0 && null != d) {
            _dup2(null, d);
            _close(null);
        }
    }
    return closed;
}

void RealSystem::catch_stop_signals() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void RealSystem::ignore_write_signals() {}

Library RealSystem::load_library(const std::filesystem::path& file, std::string& error) {
    const auto absolute = std::filesystem::absolute(file);
    // Every import is bound before the file is loaded. The Windows loader
    // would refuse a file whose import does not bind, but its text names
    // neither the library nor the export, and Wine's binds a missing export
    // to a stub instead; so the host refuses such a file itself, saying what
    // is missing, and none of the file's code runs.
    HeldLibraries held;
    if (std::string unresolved = unresolved_import(absolute, held); !unresolved.empty()) {
        error = std::move(unresolved);
        return nullptr;
    }
    // The file's own directory is searched for the libraries it imports.
    HMODULE module = LoadLibraryExW(absolute.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) error = windows_error_text(GetLastError());
    return module;
}

Library RealSystem::search_library(const char* name, std::string& error) {
    HMODULE module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) error = windows_error_text(GetLastError());
    return module;
}

Library RealSystem::loaded_library(const char* name) {
    HMODULE module = nullptr;
    return GetModuleHandleExA(0, name, &module) ? module : nullptr;  // a reference taken
}

Symbol RealSystem::symbol(Library library, const char* name) {
    Symbol s;
    s.address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
    MEMORY_BASIC_INFORMATION memory;
    if (s.address != nullptr && VirtualQuery(s.address, &memory, sizeof memory) == sizeof memory)
        s.code = (memory.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                                    PAGE_EXECUTE_WRITECOPY)) != 0;
    return s;
}

std::string RealSystem::library_file(Library library) {
    std::wstring name(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(library), name.data(), static_cast<DWORD>(name.size()));
    if (n == 0 || n >= name.size()) return {};
    name.resize(n);
    return std::filesystem::path(name).string();
}

void RealSystem::close_library(Library library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

std::vector<std::filesystem::path> RealSystem::loaded_library_files() {
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    for (;;) {
        const auto bytes = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (!K32EnumProcessModules(GetCurrentProcess(), modules.data(), bytes, &needed)) return {};
        if (needed <= bytes) break;
        modules.resize(needed / sizeof(HMODULE));
    }
    modules.resize(needed / sizeof(HMODULE));
    std::vector<std::filesystem::path> files;
    for (HMODULE m : modules)
        if (std::string file = library_file(m); !file.empty()) files.emplace_back(file);
    return files;
}

std::filesystem::path RealSystem::executable_directory() {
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

bool RealSystem::add_atom(const std::string& name) { return GlobalAddAtomA(name.c_str()) != 0; }

bool RealSystem::delete_atom(const std::string& name) {
    const ATOM atom = GlobalFindAtomA(name.c_str());
    return atom != 0 && GlobalDeleteAtom(atom) == 0;
}

std::optional<unsigned> RealSystem::atom_references(const std::string& name) {
    const ATOM atom = GlobalFindAtomA(name.c_str());
    if (atom == 0) return 0u;
    static const auto query = reinterpret_cast<QueryAtom>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationAtom")));
    if (query == nullptr) return std::nullopt;
    AtomBasicInformation info{};
    constexpr int basic_information = 0;
    if (query(atom, basic_information, &info, sizeof info, nullptr) < 0) return std::nullopt;
    return info.references;
}

// ---- Faults and pages (Windows) ---------------------------------------------

namespace {

// An exception as the signal its kind is on other systems; 0 for one that
// is no fault (a breakpoint, a C++ exception on its way).
int fault_signal(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_DATATYPE_MISALIGNMENT: return SIGSEGV;
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_STACK_CHECK: return SIGFPE;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION: return SIGILL;
        default: return 0;
    }
}

// The handler's answer to an exception, told first before any frame's
// handler has it (a vectored handler) and again when none took it (the
// unhandled-exception filter).
LONG answer_exception(EXCEPTION_POINTERS* e, bool first_chance) {
    const FaultHandler handler = fault_handler.load();
    const int signal = fault_signal(e->ExceptionRecord->ExceptionCode);
    if (handler == nullptr || signal == 0) return EXCEPTION_CONTINUE_SEARCH;
    Fault fault{signal, nullptr, first_chance};
    if (e->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && e->ExceptionRecord->NumberParameters >= 2)
        fault.address = reinterpret_cast<const void*>(e->ExceptionRecord->ExceptionInformation[1]);
    const FaultAnswer answer = handler(fault);
    if (answer.then == FaultAnswer::Then::retry) return EXCEPTION_CONTINUE_EXECUTION;
    if (answer.then == FaultAnswer::Then::end && !first_chance) {
        remove_before_abrupt_end(
            [](const wchar_t* name, const FileIdentity& own) { real_system.remove_output(name, own); },
            [](const wchar_t* name) { RemoveDirectoryW(name); });
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(answer.status));
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* e) { return answer_exception(e, true); }
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* e) { return answer_exception(e, false); }

DWORD page_protection(PageAccess access) {
    switch (access) {
        case PageAccess::none: return PAGE_NOACCESS;
        case PageAccess::read: return PAGE_READONLY;
        case PageAccess::read_write: return PAGE_READWRITE;
    }
    return PAGE_NOACCESS;
}

}  // namespace

void RealSystem::catch_faults(FaultHandler handler) {
    static const bool added = AddVectoredExceptionHandler(1, on_exception) != nullptr;
    (void)added;
    SetUnhandledExceptionFilter(on_unhandled_exception);
    fault_handler.store(handler);
}

std::size_t RealSystem::page_size() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

void* RealSystem::map_pages(std::size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void RealSystem::unmap_pages(void* pages, std::size_t) { VirtualFree(pages, 0, MEM_RELEASE); }

bool RealSystem::protect_pages(void* pages, std::size_t bytes, PageAccess access) {
    DWORD old = 0;
    return VirtualProtect(pages, bytes, page_protection(access), &old) != 0;
}

#else

// ---- POSIX -----------------------------------------------------------------

namespace {

// The file by that name, if it is still the one of that identity, a
// regular file reached by no symbolic link and by no other name: what
// remove_output removes. Only calls a signal handler may make.
int remove_if_own(const char* file, const FileIdentity& own) {
    struct stat named {};
    if (::lstat(file, &named) != 0) return errno;
    if (static_cast<std::uint64_t>(named.st_dev) != own.device || static_cast<std::uint64_t>(named.st_ino) != own.file)
        return ENOENT;
    if (!S_ISREG(named.st_mode) || named.st_nlink != 1) return EPERM;
    return ::unlink(file) == 0 ? 0 : errno;
}

// How often SIGINT and SIGQUIT came: the second of either ends the process.
std::atomic<int> interrupts{0};
std::atomic<int> quits{0};

// The first signal's number stays. A second SIGINT or SIGQUIT removes what
// an abrupt end removes and ends the process as the signal's default action
// does: raised again with that action, it is delivered once the handler
// returns.
extern "C" void on_stop_signal(int signal) {
    const int saved_errno = errno;
    if (signal == SIGINT || signal == SIGQUIT) {
        if ((signal == SIGINT ? interrupts : quits).fetch_add(1) >= 1) {
            remove_before_abrupt_end([](const char* name, const FileIdentity& own) { remove_if_own(name, own); },
                                     [](const char* name) { ::rmdir(name); });
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
            ::raise(signal);
        }
    }
    int none = 0;
    stop_signal.compare_exchange_strong(none, signal);
    errno = saved_errno;
}

// Every catchable signal whose default action ends the process, but the two
// that a write answers with an error instead (SIGPIPE, SIGXFSZ).
std::vector<int> stop_signals() {
    std::vector<int> signals{SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                             SIGXCPU, SIGIO};
#if defined(SIGPWR)
    signals.push_back(SIGPWR);
#endif
#if defined(SIGSTKFLT)
    signals.push_back(SIGSTKFLT);
#endif
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
    return signals;
}

// An open that a signal interrupted is made again, unless the signal asked
// the run to stop: a FIFO that no one opens at the other end would hold it
// for ever.
Result open_file(const std::filesystem::path& file, int flags) {
    for (;;) {
        const int d = ::open(file.c_str(), flags | O_CLOEXEC, 0666);
        if (d >= 0) return {d, 0};
        if (errno != EINTR || stop_signal.load() != 0) return Result::failed(errno);
    }
}

}  // namespace

Result RealSystem::open_for_writing(const std::filesystem::path& file) {
    return open_file(file, O_WRONLY | O_CREAT | O_TRUNC);
}

Result RealSystem::create_for_writing(const std::filesystem::path& file) {
    return open_file(file, O_WRONLY | O_CREAT | O_EXCL);
}

int RealSystem::remove_output(const std::filesystem::path& file, const FileIdentity& own) {
    return remove_if_own(file.c_str(), own);
}

Result RealSystem::open_for_reading(const std::filesystem::path& file) { return open_file(file, O_RDONLY); }

Result RealSystem::write(Descriptor d, const void* data, std::size_t size) {
    const ssize_t n = ::write(d, data, size);
    return n >= 0 ? Result{n, 0} : Result::failed(errno);
}

Result RealSystem::read(Descriptor d, void* data, std::size_t size) {
    const ssize_t n = ::read(d, data, size);
    return n >= 0 ? Result{n, 0} : Result::failed(errno);
}

Result RealSystem::rewind(Descriptor d) { return ::lseek(d, 0, SEEK_SET) == 0 ? Result{} : Result::failed(errno); }

bool RealSystem::wait_writable(Descriptor d, std::chrono::milliseconds timeout) {
    pollfd p{d, POLLOUT, 0};
    const auto ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 60'000));
    // A broken or failed output counts as writable: the write says what is wrong.
    return ::poll(&p, 1, ms) > 0;
}

// Linux closes the descriptor even when close is interrupted.
int RealSystem::close(Descriptor d) { return ::close(d) == 0 || errno == EINTR ? 0 : errno; }

bool RealSystem::is_terminal(Descriptor d) { return ::isatty(d) != 0; }

void RealSystem::set_binary(Descriptor) {}

namespace {
FileIdentity identity_of(const struct stat& s) {
    return {static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino), S_ISREG(s.st_mode)};
}
}  // namespace

std::optional<FileIdentity> RealSystem::identity(const std::filesystem::path& file) {
    struct stat s {};
    if (::stat(file.c_str(), &s) != 0) return std::nullopt;
    return identity_of(s);
}

std::optional<FileIdentity> RealSystem::identity(Descriptor d) {
    struct stat s {};
    if (::fstat(d, &s) != 0) return std::nullopt;
    return identity_of(s);
}

int RealSystem::make_directory(const std::filesystem::path& dir) {
    return ::mkdir(dir.c_str(), 0700) == 0 ? 0 : errno;
}

std::filesystem::path RealSystem::make_temporary_directory(const std::filesystem::path& parent,
                                                           const std::string& prefix, int& error) {
    std::string name = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
        error = errno;
        return {};
    }
    error = 0;
    return name;
}

unsigned RealSystem::open_closed_standard_descriptors() {
    unsigned closed = 0;
    for (Descriptor d : {standard_input, standard_output, standard_error}) {
        if (::fcntl(d, F_GETFD) != -1 || errno != EBADF) continue;
        closed |= 1u << d;
        const int null = ::open("/dev/null", d == standard_input ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != d) {
            ::dup2(null, d);
            ::close(null);
        }
    }
    return closed;
}

void RealSystem::catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a write blocked on a stalled output returns, so the run
    // can give it up (write_all) rather than wait for ever.
    for (int s : stop_signals()) {
        // A second Ctrl-C (or Ctrl-\) ends the process at once (the
        // handler). A termination request asks for the same however often it
        // comes: timeout(1) sends it to the program and then to its process
        // group. Whoever must end a step that never returns sends SIGKILL.
        action.sa_flags = 0;
        sigaction(s, &action, nullptr);
    }
    ignore_write_signals();
}

// A reader that went away and a file grown past the size limit are errors
// of the write, said as such, not ends of the process.
void RealSystem::ignore_write_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

Library RealSystem::load_library(const std::filesystem::path& file, std::string& error) {
    // A name without a slash would send dlopen searching the library path.
    const auto absolute = std::filesystem::absolute(file);
    void* handle = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "unknown loader error";
    }
    return handle;
}

Library RealSystem::search_library(const char* name, std::string& error) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "unknown loader error";
    }
    return handle;
}

Library RealSystem::loaded_library(const char* name) { return dlopen(name, RTLD_NOW | RTLD_NOLOAD); }

Symbol RealSystem::symbol(Library library, const char* name) {
    Symbol s;
    s.address = dlsym(library, name);
    Dl_info info{};
    void* entry = nullptr;  // the symbol's ElfW(Sym)
    if (s.address != nullptr && dladdr1(s.address, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != nullptr) {
        const auto type = ELF64_ST_TYPE(static_cast<const ElfW(Sym)*>(entry)->st_info);
        s.code = type == STT_FUNC || type == STT_GNU_IFUNC;
    }
    return s;
}

std::string RealSystem::library_file(Library library) {
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr && *map->l_name != 0)
        return map->l_name;
    return {};
}

void RealSystem::close_library(Library library) {
    if (library != nullptr) dlclose(library);
}

std::vector<std::filesystem::path> RealSystem::loaded_library_files() {
    std::vector<std::filesystem::path> files;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name != nullptr && *info->dlpi_name != 0)
                static_cast<std::vector<std::filesystem::path>*>(out)->emplace_back(info->dlpi_name);
            return 0;
        },
        &files);
    std::error_code ec;
    if (auto self = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) files.push_back(std::move(self));
    return files;
}

std::filesystem::path RealSystem::executable_directory() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

bool RealSystem::add_atom(const std::string& name) { return GlobalAddAtomA(name.c_str()) != 0; }

bool RealSystem::delete_atom(const std::string& name) {
    const ATOM atom = GlobalFindAtomA(name.c_str());
    return atom != 0 && GlobalDeleteAtom(atom) == 0;
}

std::optional<unsigned> RealSystem::atom_references(const std::string& name) {
    return tarn_atom_references(name.c_str());
}


// ---- Faults and pages (POSIX) ------------------------------------------------

namespace {

// The stack the fault handler runs on: a fault from a stack overflow has
// none left of its own.
alignas(16) char fault_stack[64 * 1024];

constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction fault_actions_before[std::size(fault_signals)];

std::size_t fault_index(int signal) {
    std::size_t i = 0;
    while (i + 1 < std::size(fault_signals) && fault_signals[i] != signal) ++i;
    return i;
}

extern "C" void on_fault(int signal, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const FaultHandler handler = fault_handler.load();
    Fault fault{signal, nullptr};
    if (signal == SIGSEGV || signal == SIGBUS) fault.address = info->si_addr;
    const FaultAnswer answer = handler != nullptr ? handler(fault) : FaultAnswer{};
    if (answer.then == FaultAnswer::Then::retry) {
        errno = saved_errno;
        return;
    }
    if (answer.then == FaultAnswer::Then::end) {
        remove_before_abrupt_end([](const char* name, const FileIdentity& own) { remove_if_own(name, own); },
                                 [](const char* name) { ::rmdir(name); });
        ::_exit(answer.status);
    }
    // The course the fault had before catch_faults (the default action, or
    // a sanitizer's report): its action back, a fault made by an instruction
    // comes again as the instruction runs again; one sent by kill is raised
    // again, blocked until the handler returns.
    sigaction(signal, &fault_actions_before[fault_index(signal)], nullptr);
    if (info->si_code <= 0) ::raise(signal);
    errno = saved_errno;
}

int page_protection(PageAccess access) {
    switch (access) {
        case PageAccess::none: return PROT_NONE;
        case PageAccess::read: return PROT_READ;
        case PageAccess::read_write: return PROT_READ | PROT_WRITE;
    }
    return PROT_NONE;
}

}  // namespace

void RealSystem::catch_faults(FaultHandler handler) {
    fault_handler.store(handler);
    stack_t stack{};
    stack.ss_sp = fault_stack;
    stack.ss_size = sizeof fault_stack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // The actions before are kept once: a second call keeps the first's.
    static bool kept = false;
    for (std::size_t i = 0; i < std::size(fault_signals); ++i)
        sigaction(fault_signals[i], &action, kept ? nullptr : &fault_actions_before[i]);
    kept = true;
}

std::size_t RealSystem::page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

void* RealSystem::map_pages(std::size_t bytes) {
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void RealSystem::unmap_pages(void* pages, std::size_t bytes) { ::munmap(pages, bytes); }

bool RealSystem::protect_pages(void* pages, std::size_t bytes, PageAccess access) {
    return ::mprotect(pages, bytes, page_protection(access)) == 0;
}

#endif

}  // namespace tarn::os
