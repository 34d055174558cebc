/*
 * Keeps one library loaded for as long as the object lives, passing loading, lookup and closing on
 * to the os layer; a null handle means it holds nothing.
 */
#include "tarn_sim/dynamic_library.h"

#include <utility>

#include "tarn_sim/runtime.h"

namespace tarn::sim {

DynamicLibrary::DynamicLibrary(const std::filesystem::path& file) {
    std::string error;
    handle_ = os::current().load_library(file, error);
    if (handle_ == nullptr) throw Error(error.empty() ? "unknown loader error" : error);
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) os::current().close_library(handle_);
}

os::Symbol DynamicLibrary::symbol(const char* name) const { return os::current().symbol(handle_, name); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        // Takes the old handle along, so that library closes when this scope ends.
        DynamicLibrary old(std::move(*this));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

}  // namespace tarn::sim
