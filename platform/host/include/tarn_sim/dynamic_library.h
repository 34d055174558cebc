// A loaded library, through the operating-system seam (tarn/system.h).
#pragma once

#include <filesystem>
#include <string>

#include "tarn/system.h"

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

    // An exported symbol; a null address when the library lacks it.
    os::Symbol symbol(const char* name) const;

private:
    os::Library handle_ = nullptr;
};

}  // namespace tarn::sim
