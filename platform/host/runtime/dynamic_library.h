// One seam for the operating system's dynamic loader.
#pragma once

#include <filesystem>
#include <string>

namespace tarn::sim {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    // Loads the file with every import bound at once, so a missing library or
    // operation fails here. Throws Error with the loader's own text.
    explicit DynamicLibrary(const std::filesystem::path& file);
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // The address of an exported symbol, or null when the library lacks it.
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

}  // namespace tarn::sim
