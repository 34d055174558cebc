// An FMU's zip, read with libzip: every entry's name checked before anything
// is written, modelDescription.xml read into memory, and the files a run
// needs written into a directory of the caller's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::fmu {

// Why an FMU cannot be read or unpacked, as one line's detail.
class UnpackError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The most an FMU's file, its description and everything unpacked from it
// may hold.
inline constexpr std::size_t max_fmu_file = std::size_t{1} << 30;
inline constexpr std::size_t max_description = std::size_t{64} << 20;
inline constexpr std::uint64_t max_unpacked = std::uint64_t{4} << 30;

class Archive {
public:
    // Reads the file through the system seam and opens it as a zip; checks
    // every entry's name (no absolute path, no "..", no drive, no device
    // name, no symbolic link). Throws UnpackError.
    explicit Archive(const std::filesystem::path& file);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    bool has(std::string_view name) const;
    // The directories under prefix ("binaries/") that hold an entry.
    std::vector<std::string> directories_under(std::string_view prefix) const;
    // The whole entry, at most limit bytes. Throws UnpackError.
    std::string read(std::string_view name, std::size_t limit) const;
    // Writes every entry into dir (which exists and is empty) but those
    // under binaries/ outside binaries/<keep_binaries>/. Throws UnpackError.
    void unpack(const std::filesystem::path& dir, std::string_view keep_binaries) const;

    struct Zip;

private:
    std::string bytes_;
    std::unique_ptr<Zip> zip_;
    std::vector<std::string> names_;  // by index; checked
};

// Why an entry's name may not be written under a directory, or empty when it
// may: for the names in the message.
std::string unsafe_entry_name(std::string_view name);

}  // namespace tarn::fmu
