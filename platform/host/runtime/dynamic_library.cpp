#include "dynamic_library.h"

#include <utility>

#include "tarn_sim/runtime.h"

#if defined(_WIN32)
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tarn::sim {

#if defined(_WIN32)

namespace {
std::string error_text(DWORD code) {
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
// when all bind. Each
// library is found as the loader finds it: the one already loaded under that
// name, else the file beside the image, else the default search.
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
                    return library.name + " is not found: " + error_text(code);
                return library.name + " does not load: " + error_text(code);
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

}  // namespace

DynamicLibrary::DynamicLibrary(const std::filesystem::path& file) {
    const auto absolute = std::filesystem::absolute(file);
    // Every import is bound before the file is loaded. The Windows loader
    // would refuse a file whose import does not bind, but its text names
    // neither the library nor the export, and Wine's binds a missing export
    // to a stub instead; so the host refuses such a file itself, saying what
    // is missing, and none of the file's code runs.
    HeldLibraries held;
    if (const std::string unresolved = unresolved_import(absolute, held); !unresolved.empty()) throw Error(unresolved);
    // The file's own directory is searched for the libraries it imports.
    handle_ = LoadLibraryExW(absolute.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (handle_ == nullptr) throw Error(error_text(GetLastError()));
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* DynamicLibrary::symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

#else

DynamicLibrary::DynamicLibrary(const std::filesystem::path& file) {
    // A name without a slash would send dlopen searching the library path.
    const auto absolute = std::filesystem::absolute(file);
    handle_ = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* text = dlerror();
        throw Error(text != nullptr ? text : "unknown loader error");
    }
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

#endif

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        DynamicLibrary old(std::move(*this));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

}  // namespace tarn::sim
