// Unpacking with libzip. The file is read through the system seam and the
// zip opened from memory; every name is checked before anything is written,
// and every file is made anew (never through an existing name), so nothing
// lands outside the directory.
#include "unpack.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "tarn/quote.h"
#include "tarn/system.h"

namespace tarn::fmu {

using text::quote;

// Owns libzip's handle, so a throw from the constructor after the zip is open still releases it.
// zip_discard drops the handle without writing anything back. The handle reads from bytes_, which
// is declared before zip_ in Archive and so is destroyed after it.
struct Archive::Zip {
    zip_t* zip = nullptr;
    ~Zip() {
        if (zip != nullptr) zip_discard(zip);
    }
};

namespace {

// Both separators count on every system, so a name such as "a\..\b" is split and refused on Linux
// as well.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The parts of a name between separators, without empty and "." parts.
std::vector<std::string_view> parts_of(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound is <= so that a last part ending at name.size() is handled like the others.
    // "a//b/" gives "a", "", "b" and "", of which "a" and "b" are kept; i then becomes 6, past the
    // size of 5, and the loop ends.
    while (i <= name.size()) {
        std::size_t end = i;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view part = name.substr(i, end - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = end + 1;
    }
    return parts;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9, with any extension, in any case:
// names that reach a device on Windows.
bool is_device_name(std::string_view part) {
    // The stem ends at the first dot, not the last: "nul.tar.gz" gives "nul". Trailing spaces go
    // too, so "con .txt" is compared as "CON".
    std::string stem(part.substr(0, part.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    // The size test comes first, so stem[3] exists; COM0 and COM10 are ordinary names.
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// The file-type bits of a Unix mode, which zip keeps in the upper 16 bits of an entry's external
// attributes. 0xA1FF0000 shifted down is 0120777, and masked with these bits 0120000: a symbolic
// link.
constexpr std::uint32_t unix_file_type = 0170000;
constexpr std::uint32_t unix_symbolic_link = 0120000;

// A path from a UTF-8 name, parts joined by the system's separator.
std::filesystem::path path_of(const std::filesystem::path& dir, const std::vector<std::string_view>& parts) {
    std::filesystem::path p = dir;
    // Going through u8string makes the path read the bytes as UTF-8; a plain char string would be
    // read in the system's own narrow encoding on Windows.
    for (const auto part : parts) p /= std::filesystem::path(std::u8string(part.begin(), part.end()));
    return p;
}

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to error, so it is copied before zip_error_fini frees it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace

std::string unsafe_entry_name(std::string_view name) {
    if (name.empty()) return "an entry has an empty name";
    if (name.find('\0') != std::string_view::npos) return "it holds a NUL character";
    if (is_separator(name.front())) return "it is an absolute path";
    if (name.find(':') != std::string_view::npos) return "it holds ':' (a drive or a stream on Windows)";
    for (const auto part : parts_of(name)) {
        // Any ".." is refused, even in "a/../b", which would stay inside; no path has to be
        // resolved to decide.
        if (part == "..") return "it climbs out of the directory with '..'";
        if (is_device_name(part)) return "it names a device on Windows";
    }
    // Refuses names like "./", so each accepted name has at least one part.
    if (parts_of(name).empty()) return "it names no file";
    return {};
}

Archive::Archive(const std::filesystem::path& file) : zip_(std::make_unique<Zip>()) {
    if (const int error = os::read_file(file, bytes_, max_fmu_file); error != 0) {
        if (error == EFBIG) throw UnpackError("the file holds more than " + std::to_string(max_fmu_file >> 20) + " MiB");
        throw UnpackError("cannot read it: " + os::error_text(error));
    }
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer's ownership here: libzip reads bytes_ in place, so it must not
    // change while the zip is open.
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    // On success the zip takes over the source; on failure it is still ours, hence the
    // zip_source_free below.
    if (source != nullptr) zip_->zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (zip_->zip == nullptr) {
        const bool not_zip = zip_error_code_zip(&error) == ZIP_ER_NOZIP;
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        if (source != nullptr) zip_source_free(source);
        // A zip read from its end: one cut short has lost its directory.
        if (not_zip && bytes_.starts_with("PK\x03\x04"))
            throw UnpackError("it is a damaged zip file: it starts as one, but its directory at the end is missing");
        throw UnpackError(not_zip ? "it is not a zip file" : "it is a damaged zip file: " + text);
    }
    zip_error_fini(&error);

    const zip_int64_t n = zip_get_num_entries(zip_->zip, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(zip_->zip, index, 0);
        if (name == nullptr) throw UnpackError("it is a damaged zip file: entry " + std::to_string(i) + " has no name");
        std::string why = unsafe_entry_name(name);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // The mode is looked at only when the entry says it was made on Unix; attributes that
        // cannot be read do not refuse the entry.
        if (why.empty() && zip_file_get_external_attributes(zip_->zip, index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX && ((attributes >> 16) & unix_file_type) == unix_symbolic_link)
            why = "it is a symbolic link";
        if (!why.empty())
            throw UnpackError("entry " + quote(name) + " is refused, nothing is unpacked: " + why);
        // Every entry is either added or ends the constructor, so a position in names_ is also the
        // entry's index in the zip. read() and unpack() depend on this.
        names_.emplace_back(name);
    }
}

Archive::~Archive() = default;

bool Archive::has(std::string_view name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

// For "binaries/", the entry "binaries/x86_64-linux/m.so" gives "x86_64-linux", while
// "binaries/readme" has no further slash and gives nothing. The set makes the answer sorted and
// free of repeats.
std::vector<std::string> Archive::directories_under(std::string_view prefix) const {
    std::set<std::string> found;
    for (const auto& name : names_) {
        if (!name.starts_with(prefix)) continue;
        const auto rest = std::string_view(name).substr(prefix.size());
        const auto slash = rest.find('/');
        if (slash != std::string_view::npos && slash > 0) found.emplace(rest.substr(0, slash));
    }
    return {found.begin(), found.end()};
}

namespace {

// Reads one entry in chunks, handing each to take; the CRC is checked at the
// end. Throws UnpackError.
template <class Take>
void read_entry(zip_t* zip, zip_uint64_t index, const std::string& name, std::uint64_t limit, const std::string& too_big,
                Take take) {
    zip_file_t* f = zip_fopen_index(zip, index, 0);
    if (f == nullptr) throw UnpackError("cannot read entry " + quote(name) + ": " + zip_strerror(zip));
    char chunk[1 << 16];
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(f, chunk, sizeof chunk);
        if (got < 0) {
            // The text belongs to f, so it is copied before f is closed.
            std::string why = zip_file_strerror(f);
            zip_fclose(f);
            throw UnpackError("cannot read entry " + quote(name) + ": " + why);
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        // Counted from the bytes really unpacked, not from a size the zip states, and before take,
        // so take never receives a chunk that passes the limit.
        if (total > limit) {
            zip_fclose(f);
            throw UnpackError(too_big);
        }
        take(chunk, static_cast<std::size_t>(got));
    }
    if (const int error = zip_fclose(f); error != 0)
        throw UnpackError("cannot read entry " + quote(name) + ": " + zip_error_text(error));
}

}  // namespace

std::string Archive::read(std::string_view name, std::size_t limit) const {
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it == names_.end()) throw UnpackError("it has no entry " + quote(name));
    std::string out;
    read_entry(zip_->zip, static_cast<zip_uint64_t>(it - names_.begin()), *it, limit,
               "entry " + quote(name) + " holds more than " + std::to_string(limit >> 20) + " MiB",
               [&](const char* data, std::size_t size) { out.append(data, size); });
    return out;
}

void Archive::unpack(const std::filesystem::path& dir, std::string_view keep_binaries) const {
    os::System& system = os::current();
    // The closing slash keeps "linux" from also matching "binaries/linux64/".
    const std::string keep = "binaries/" + std::string(keep_binaries) + "/";
    std::set<std::filesystem::path> made;
    // One budget for all entries: after an entry of 1 GiB, the next may hold at most 3 GiB.
    std::uint64_t left = max_unpacked;
    const auto make_directory = [&](const std::filesystem::path& p, const std::string& name) {
        if (made.count(p) != 0) return;
        const int error = system.make_directory(p);
        // A directory made before for another spelling of a name (on a
        // system whose names ignore case) is there already; nothing else
        // can be, as the directory is new and only its user may write in it.
        if (error != 0 && error != EEXIST)
            throw UnpackError("cannot unpack entry " + quote(name) + ": " + os::error_text(error));
        made.insert(p);
    };
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const std::string& name = names_[i];
        if (name.starts_with("binaries/") && !name.starts_with(keep)) continue;
        const auto parts = parts_of(name);
        const bool is_directory = is_separator(name.back());
        // Parents are made from the name itself, as a zip need not list its directories.
        // "a/b/c.txt" makes a, then a/b; "a/b/" makes the same two, its last part being a
        // directory too.
        for (std::size_t n = 1; n < parts.size() + (is_directory ? 1 : 0); ++n)
            make_directory(path_of(dir, {parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n)}), name);
        if (is_directory) continue;
        const auto file = path_of(dir, parts);
        const os::Result opened = system.create_for_writing(file);
        if (!opened) {
            if (opened.error == EEXIST) throw UnpackError("entry " + quote(name) + " is in the zip twice");
            throw UnpackError("cannot unpack entry " + quote(name) + ": " + os::error_text(opened.error));
        }
        const auto d = static_cast<os::Descriptor>(opened.value);
        // The descriptor is closed on failure as well, but files already written stay in dir for
        // the caller to remove.
        try {
            // read_entry gets left by value, so lowering it in the lambda does not move the limit
            // of the entry being read.
            read_entry(zip_->zip, i, name, left,
                       "it unpacks to more than " + std::to_string(max_unpacked >> 20) + " MiB",
                       [&](const char* data, std::size_t size) {
                const os::Written w = os::write_all(d, {data, size});
                if (!w) throw UnpackError("cannot unpack entry " + quote(name) + ": " + os::describe(w, size));
                left -= size;
            });
        } catch (...) {
            system.close(d);
            throw;
        }
        // Checked because a system may report a failed write only at close.
        if (const int error = system.close(d); error != 0)
            throw UnpackError("cannot unpack entry " + quote(name) + ": " + os::error_text(error));
    }
}

}  // namespace tarn::fmu
