// One FMU instance as a block: loading (unpack, description, parameters,
// binary and functions), the two versions' calls behind one binding, the
// conversions between the model's doubles and the FMU's types, and the
// lifecycle, in which terminate and free are each called at most once.
#include "tarn/fmu.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "tarn/fmi2.h"
#include "tarn/fmi3.h"
#include "tarn/nearest_name.h"
#include "tarn/quote.h"
#include "tarn/system.h"
#include "unpack.h"

namespace tarn::fmu {

using text::quote;

std::string Origin::prefix() const { return where + ": block " + quote(block) + " (fmu): "; }

// what() carries the full line with its prefix, while the detail and the place are also kept
// apart, so a caller can build a message of its own without cutting the text up.
Error::Error(const Origin& origin, const std::string& detail)
    : std::runtime_error(origin.prefix() + detail), detail_(detail), where_(origin.where) {}

// ---- This platform ----------------------------------------------------------

#if defined(_WIN32) && defined(_M_X64) || defined(_WIN32) && defined(__x86_64__)
constexpr std::string_view platform_dirs[] = {"win64", "x86_64-windows"};
constexpr std::string_view binary_extension = ".dll";
#elif defined(__linux__) && defined(__x86_64__)
// The order matters: platform_directory() takes index 0 for FMI 2.0 and index 1 for FMI 3.0, whose
// archives name the same platform differently.
constexpr std::string_view platform_dirs[] = {"linux64", "x86_64-linux"};
constexpr std::string_view binary_extension = ".so";
#else
constexpr std::string_view platform_dirs[] = {"", ""};
constexpr std::string_view binary_extension = "";
#endif

std::string_view platform_directory(Version version) { return platform_dirs[version == Version::fmi2 ? 0 : 1]; }

namespace {

// ---- Status -------------------------------------------------------------------

enum class Status { ok, warning, discard, error, fatal, pending };

// The names stand in the order of Status, whose value is the index, so a new status needs its name
// at the same place. For example, FMI 3.0 with Status::discard gives "fmi3Discard".
std::string status_name(Version v, Status s) {
    static constexpr const char* names[] = {"OK", "Warning", "Discard", "Error", "Fatal", "Pending"};
    return (v == Version::fmi2 ? "fmi2" : "fmi3") + std::string(names[static_cast<int>(s)]);
}

// The cast relies on Status numbering its values as the FMI headers do, from OK = 0 to Pending =
// 5. FMI 3.0 has no pending status and ends at Fatal = 4.
Status status_of(int s) {
    return s >= 0 && s <= 5 ? static_cast<Status>(s) : Status::error;  // an unknown answer is an error
}

// ---- How values lie in the buffers the FMU reads and writes --------------------

enum class Kind : std::uint8_t { f32, f64, i8, u8, i16, u16, i32, u32, i64, u64, b_int, b_bool, text };

// Two types depend on the version: a boolean is an int in FMI 2.0 and a one-byte bool in FMI 3.0,
// and an enumeration is a 32-bit against a 64-bit integer. Every type not listed falls to text, so
// a caller that must tell strings from the rest has to look at the Type itself, as
// prepare_parameters() does.
Kind kind_of(Version v, Type t) {
    switch (t) {
        case Type::float32: return Kind::f32;
        case Type::float64: return Kind::f64;
        case Type::int8: return Kind::i8;
        case Type::uint8: return Kind::u8;
        case Type::int16: return Kind::i16;
        case Type::uint16: return Kind::u16;
        case Type::int32: return Kind::i32;
        case Type::uint32: return Kind::u32;
        case Type::int64: return Kind::i64;
        case Type::uint64: return Kind::u64;
        case Type::boolean: return v == Version::fmi2 ? Kind::b_int : Kind::b_bool;
        case Type::enumeration: return v == Version::fmi2 ? Kind::i32 : Kind::i64;
        default: return Kind::text;
    }
}

// This is the stride between elements in a Group's storage, so it must equal the size of the C
// type the FMU reads or writes there. The default covers f64, i64 and u64.
std::size_t size_of(Kind k) {
    switch (k) {
        case Kind::i8: case Kind::u8: case Kind::b_bool: return 1;
        case Kind::i16: case Kind::u16: return 2;
        case Kind::f32: case Kind::i32: case Kind::u32: case Kind::b_int: return 4;
        case Kind::text: return sizeof(const char*);
        default: return 8;
    }
}

// This holds only while the integer kinds stand together in Kind, from i8 to u64. The order of
// Kind also indexes the FMI 3.0 names and function tables in Binding, so all of these change
// together.
bool is_integer(Kind k) { return k >= Kind::i8 && k <= Kind::u64; }

// An integer kind's range: low <= v < high.
struct Range {
    // The upper end is excluded because the largest 64-bit values have no exact double: 2^63 - 1
    // would round up to 2^63, which does not fit, while 2^63 itself is exact and can be compared
    // with a plain less-than.
    double low, high;
};
// Meant for integer kinds. The default is u64, so any other kind passed in would get that range as
// well.
Range range_of(Kind k) {
    switch (k) {
        case Kind::i8: return {-128.0, 128.0};
        case Kind::u8: return {0.0, 256.0};
        case Kind::i16: return {-32768.0, 32768.0};
        case Kind::u16: return {0.0, 65536.0};
        case Kind::i32: return {-2147483648.0, 2147483648.0};
        case Kind::u32: return {0.0, 4294967296.0};
        case Kind::i64: return {-9223372036854775808.0, 9223372036854775808.0};
        default: return {0.0, 18446744073709551616.0};
    }
}

// The same ranges for messages, with both ends included, so i8 reads "-128 to 127" where
// range_of() has 128 as its excluded end. The two tables must agree.
std::string range_text(Kind k) {
    switch (k) {
        case Kind::i8: return "-128 to 127";
        case Kind::u8: return "0 to 255";
        case Kind::i16: return "-32768 to 32767";
        case Kind::u16: return "0 to 65535";
        case Kind::i32: return "-2147483648 to 2147483647";
        case Kind::u32: return "0 to 4294967295";
        case Kind::i64: return "-9223372036854775808 to 9223372036854775807";
        default: return "0 to 18446744073709551615";
    }
}

// Values go in and out of the byte buffers by memcpy, which avoids reading the 8-byte units of
// storage through a pointer of another type. T must be the type that belongs to the slot's kind,
// since sizeof(T) bytes are written.
template <class T>
void put(void* slot, T value) {
    std::memcpy(slot, &value, sizeof value);
}
template <class T>
T take(const void* slot) {
    T value;
    std::memcpy(&value, slot, sizeof value);
    return value;
}

// A model's double into the FMU's type: floating point as is (float32
// rounded, beyond its range infinite), integers truncated toward zero and
// false when out of the type's range (NaN among them), booleans nonzero.
bool to_fmu(Kind k, double x, void* slot) {
    switch (k) {
        case Kind::f64: put(slot, x); return true;
        case Kind::f32: {
            // The range is tested before the cast because converting a double that no float can
            // hold is undefined in C++. 1e39, for instance, is above the float maximum of about
            // 3.4e38 and becomes infinity here.
            constexpr double most = std::numeric_limits<float>::max();
            const float f = std::isnan(x)  ? std::numeric_limits<float>::quiet_NaN()
                            : x > most     ? std::numeric_limits<float>::infinity()
                            : x < -most    ? -std::numeric_limits<float>::infinity()
                                           : static_cast<float>(x);
            put(slot, f);
            return true;
        }
        // NaN compares unequal to zero, so it becomes true, here and for b_bool.
        case Kind::b_int: put<int>(slot, x != 0 ? 1 : 0); return true;
        case Kind::b_bool: put<bool>(slot, x != 0); return true;
        case Kind::text: return false;
        default: break;
    }
    // Truncation comes before the range test, so a fraction beyond the last whole number still
    // fits: for i8, 127.9 becomes 127 and passes, and 128.0 fails. For u8, -0.5 becomes negative
    // zero, which is not below 0.0, and is stored as 0.
    const double t = std::trunc(x);
    const Range r = range_of(k);
    // Written as a negated "inside" test because both comparisons are false for NaN, which is
    // thereby refused. The casts below depend on it: converting a double outside the target's
    // range to an integer is undefined.
    if (!(t >= r.low && t < r.high)) return false;
    switch (k) {
        case Kind::i8: put(slot, static_cast<std::int8_t>(t)); break;
        case Kind::u8: put(slot, static_cast<std::uint8_t>(t)); break;
        case Kind::i16: put(slot, static_cast<std::int16_t>(t)); break;
        case Kind::u16: put(slot, static_cast<std::uint16_t>(t)); break;
        case Kind::i32: put(slot, static_cast<std::int32_t>(t)); break;
        case Kind::u32: put(slot, static_cast<std::uint32_t>(t)); break;
        case Kind::i64: put(slot, static_cast<std::int64_t>(t)); break;
        default: put(slot, static_cast<std::uint64_t>(t)); break;
    }
    return true;
}

// A parameter's integer into the FMU's integer type; false when out of range.
bool integer_to_fmu(Kind k, std::int64_t v, void* slot) {
    // The 64-bit kinds bypass double, which holds whole numbers exactly only up to 2^53:
    // 9007199254740993 would arrive as 9007199254740992.
    if (k == Kind::i64) {
        put(slot, v);
        return true;
    }
    if (k == Kind::u64) {
        if (v < 0) return false;
        put(slot, static_cast<std::uint64_t>(v));
        return true;
    }
    // The floating point and boolean kinds come through here too. A Float64 parameter therefore
    // gets the double nearest to v when v is beyond 2^53.
    return to_fmu(k, static_cast<double>(v), slot);  // exact: the narrower types hold less than 2^53
}

// The way back from to_fmu(), for outputs. Every kind fits a double exactly except i64 and u64,
// which round to the nearest double beyond 2^53. Booleans come back as exactly 1.0 or 0.0,
// whatever nonzero int the FMU wrote.
double from_fmu(Kind k, const void* slot) {
    switch (k) {
        case Kind::f32: return static_cast<double>(take<float>(slot));
        case Kind::f64: return take<double>(slot);
        case Kind::i8: return take<std::int8_t>(slot);
        case Kind::u8: return take<std::uint8_t>(slot);
        case Kind::i16: return take<std::int16_t>(slot);
        case Kind::u16: return take<std::uint16_t>(slot);
        case Kind::i32: return take<std::int32_t>(slot);
        case Kind::u32: return take<std::uint32_t>(slot);
        case Kind::i64: return static_cast<double>(take<std::int64_t>(slot));
        case Kind::u64: return static_cast<double>(take<std::uint64_t>(slot));
        case Kind::b_int: return take<int>(slot) != 0 ? 1.0 : 0.0;
        case Kind::b_bool: return take<bool>(slot) ? 1.0 : 0.0;
        default: return 0.0;
    }
}

// A value for a message: whole numbers in full, others shortest.
std::string number_text(double x) {
    if (std::isnan(x)) return "nan";
    // The bound keeps the text within the buffer: below 1e21 there are at most 21 digits, a sign
    // and the terminator. So 300.0 prints as "300", while infinity, which equals its own
    // truncation, fails the bound and goes on to to_chars.
    if (std::trunc(x) == x && std::fabs(x) < 1e21) {
        char whole[32];
        std::snprintf(whole, sizeof whole, "%.0f", x);
        return whole;
    }
    char text[32];
    // to_chars writes the shortest digits that read back as the same double, such as "0.1", and
    // adds no terminator, so the string is built from the end pointer.
    const auto end = std::to_chars(text, text + sizeof text, x).ptr;
    return std::string(text, end);
}

std::string at_step(std::uint64_t k) {
    char time[32];
    // The text is taken by the length returned, so nothing here depends on a terminator in the
    // buffer.
    const std::size_t n = format_step_time(static_cast<std::int64_t>(k), time);
    return "at step " + std::to_string(k) + " (t = " + std::string(time, n) + " s)";
}

// ---- Buffers of one kind: one get or set call each ----------------------------

struct Group {
    Kind kind;
    // One reference per variable, in the order in which the variables' elements lie in storage.
    // The FMU matches the two by position alone.
    std::vector<std::uint32_t> refs;
    std::vector<std::uint64_t> storage;  // 8-byte units, so every kind is aligned
    // Counts elements, not variables. A scalar and an array of 3 give two refs and four values;
    // FMI 3.0 calls are passed both counts.
    std::size_t values = 0;
    // The index runs over the whole group, so a port's element e is at port.first + e. The pointer
    // holds until storage is assigned again.
    void* slot(std::size_t element) { return reinterpret_cast<unsigned char*>(storage.data()) + element * size_of(kind); }
    const void* slot(std::size_t element) const {
        return reinterpret_cast<const unsigned char*>(storage.data()) + element * size_of(kind);
    }
};

// A port's place in its group.
struct Port {
    // An index into description.variables, used to name the port in messages. The group is an
    // index too, since a pointer into the vector of groups would break when the vector grows.
    std::size_t variable;
    std::size_t group;
    // The element of the group's storage at which this port begins; its width elements follow
    // without gaps.
    std::size_t first;
    std::size_t width;
    Kind kind;
};

// Ports in groups, one group per kind, in order of first use.
void lay_out(Version version, const Description& d, const std::vector<std::size_t>& ports, std::vector<Group>& groups,
             std::vector<Port>& laid) {
    // Ports of widths 1, 3 and 1 with kinds f64, f64 and i32 give two groups: the first two ports
    // lie in group 0 at elements 0 and 1, the third in group 1 at element 0. The entries in laid
    // keep the order of the ports, so a port's number is its index there.
    for (const std::size_t i : ports) {
        const Variable& v = d.variables[i];
        const Kind k = kind_of(version, v.type);
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.kind == k; });
        if (g == groups.end()) g = groups.insert(groups.end(), Group{k, {}, {}, 0});
        // g->values is read here as the port's first element, so it must be raised only
        // afterwards.
        laid.push_back({i, static_cast<std::size_t>(g - groups.begin()), g->values, v.width, k});
        g->refs.push_back(v.value_reference);
        g->values += v.width;
    }
    // Storage is sized once every port is placed, as the totals are not known earlier. Bytes are
    // rounded up to 8-byte units, with one unit to spare: three i32 values take 12 bytes, so (12 +
    // 7) / 8 + 1 = 3 units.
    for (Group& g : groups) g.storage.assign((g.values * size_of(g.kind) + 7) / 8 + 1, 0);
}

// A parameter ready to be set: its group of one variable, and strings.
struct Prepared {
    Group group;
    std::vector<std::string> texts;
    // These point at the characters of the strings in texts. Moving a Prepared hands over the
    // vector's buffer and leaves the strings where they are, so the pointers stay good; a copy
    // would still point into the original. Keep it moved, not copied.
    std::vector<const char*> pointers;
    std::string name;
};

}  // namespace

// ---- The two versions behind one binding --------------------------------------

namespace {

// The functions of one version, found in the binary. Each call answers a
// Status; the typed get and set take a Kind.
struct Binding {
    // Selects which half of the members below is in use. resolve() fills the pointers of this
    // version and leaves the others null, so every call has to branch on the version first.
    Version version;
    // The same handle as in LoadedLibrary, which owns and closes it. After that the function
    // pointers here are dead as well.
    os::Library library = nullptr;

    // FMI 2.0
    decltype(&fmi2Instantiate) fmi2_instantiate = nullptr;
    decltype(&fmi2FreeInstance) fmi2_free = nullptr;
    decltype(&fmi2SetupExperiment) fmi2_setup = nullptr;
    decltype(&fmi2EnterInitializationMode) fmi2_enter_init = nullptr;
    decltype(&fmi2ExitInitializationMode) fmi2_exit_init = nullptr;
    decltype(&fmi2Terminate) fmi2_terminate = nullptr;
    decltype(&fmi2DoStep) fmi2_do_step = nullptr;
    decltype(&fmi2GetReal) fmi2_get_real = nullptr;
    decltype(&fmi2GetInteger) fmi2_get_integer = nullptr;
    decltype(&fmi2GetBoolean) fmi2_get_boolean = nullptr;
    decltype(&fmi2SetReal) fmi2_set_real = nullptr;
    decltype(&fmi2SetInteger) fmi2_set_integer = nullptr;
    decltype(&fmi2SetBoolean) fmi2_set_boolean = nullptr;
    decltype(&fmi2SetString) fmi2_set_string = nullptr;

    // FMI 3.0
    decltype(&fmi3InstantiateCoSimulation) fmi3_instantiate = nullptr;
    decltype(&fmi3FreeInstance) fmi3_free = nullptr;
    decltype(&fmi3EnterInitializationMode) fmi3_enter_init = nullptr;
    decltype(&fmi3ExitInitializationMode) fmi3_exit_init = nullptr;
    decltype(&fmi3Terminate) fmi3_terminate = nullptr;
    decltype(&fmi3DoStep) fmi3_do_step = nullptr;
    // Typed get and set by Kind (f32 ... u64, b_bool, text); null where unused.
    void* fmi3_get[13] = {};
    // Both tables are indexed by the value of Kind and have one entry for each of its 13 kinds, so
    // adding a kind means growing them.
    void* fmi3_set[13] = {};

    // The names follow the order of Kind. The place of b_int is a filler, as kind_of() gives that
    // kind only for FMI 2.0.
    static const char* fmi3_type(Kind k) {
        static constexpr const char* names[] = {"Float32", "Float64", "Int8",  "UInt8", "Int16",   "UInt16", "Int32",
                                                "UInt32",  "Int64",   "UInt64", "",     "Boolean", "String"};
        return names[static_cast<int>(k)];
    }

    // The name of the function that gets or sets values of the kind.
    std::string accessor(bool set, Kind k) const {
        // The same name serves for the lookup in resolve() and for messages about a failed call.
        // For FMI 2.0 enumerations need no case of their own, because kind_of() has already made
        // them i32: setting one goes through fmi2SetInteger.
        if (version == Version::fmi3) return std::string(set ? "fmi3Set" : "fmi3Get") + fmi3_type(k);
        const char* type = k == Kind::f64 ? "Real" : k == Kind::i32 ? "Integer" : k == Kind::b_int ? "Boolean" : "String";
        return std::string(set ? "fmi2Set" : "fmi2Get") + type;
    }

    // Fetches a whole group in one call into its storage, from which from_fmu() reads the
    // elements. The function for this kind and direction must have been found by resolve(), or a
    // null pointer is called.
    Status get(void* instance, Group& g) const {
        const auto* r = g.refs.data();
        const std::size_t n = g.refs.size();
        if (version == Version::fmi2) {
            switch (g.kind) {
                case Kind::f64: return status_of(fmi2_get_real(instance, r, n, static_cast<double*>(g.slot(0))));
                case Kind::i32: return status_of(fmi2_get_integer(instance, r, n, static_cast<int*>(g.slot(0))));
                default: return status_of(fmi2_get_boolean(instance, r, n, static_cast<int*>(g.slot(0))));
            }
        }
        using Get = fmi3Status (*)(fmi3Instance, const fmi3ValueReference[], size_t, void*, size_t);
        // The typed FMI 3.0 getters differ only in the type of the values pointer, so one function
        // type with void* serves for them all and the kind picks the entry. The last argument
        // counts elements, which exceeds n when a variable is an array.
        return status_of(reinterpret_cast<Get>(fmi3_get[static_cast<int>(g.kind)])(instance, r, n, g.slot(0), g.values));
    }

    // The counterpart of get() for inputs and parameters; storage must be filled beforehand. For
    // strings it holds an array of char pointers, which start() puts in just before the call.
    Status set(void* instance, const Group& g) const {
        const auto* r = g.refs.data();
        const std::size_t n = g.refs.size();
        if (version == Version::fmi2) {
            switch (g.kind) {
                case Kind::f64: return status_of(fmi2_set_real(instance, r, n, static_cast<const double*>(g.slot(0))));
                case Kind::i32: return status_of(fmi2_set_integer(instance, r, n, static_cast<const int*>(g.slot(0))));
                case Kind::b_int: return status_of(fmi2_set_boolean(instance, r, n, static_cast<const int*>(g.slot(0))));
                default: return status_of(fmi2_set_string(instance, r, n, static_cast<const fmi2String*>(g.slot(0))));
            }
        }
        using Set = fmi3Status (*)(fmi3Instance, const fmi3ValueReference[], size_t, const void*, size_t);
        return status_of(reinterpret_cast<Set>(fmi3_set[static_cast<int>(g.kind)])(instance, r, n, g.slot(0), g.values));
    }
};

}  // namespace

// ---- The instance ---------------------------------------------------------------

extern "C" {
// Declared ahead because start() hands them to the FMU, while their bodies need Fmu::Impl
// complete. They have C linkage, as C code calls them.
static void tarn_fmi2_logger(fmi2ComponentEnvironment environment, fmi2String instance, fmi2Status status,
                             fmi2String category, fmi2String message, ...);
static void tarn_fmi3_log_message(fmi3InstanceEnvironment environment, fmi3Status status, fmi3String category,
                                  fmi3String message);
}

namespace {

// The unpacked directory, removed with everything in it when this goes.
struct Directory {
    std::filesystem::path path;
    Directory() = default;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory() { remove(); }
    // An empty path means there is nothing to remove. Clearing it makes a second call do nothing,
    // which matters because finish() calls this and the destructor calls it again. Copying is
    // forbidden because two owners would remove the same tree.
    void remove() {
        if (!path.empty()) os::current().remove_tree(path);
        path.clear();
    }
};

// The loaded binary, closed when this goes.
struct LoadedLibrary {
    os::Library library = nullptr;
    LoadedLibrary() = default;
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary() { close(); }
    // Resetting the handle keeps the destructor from closing the library a second time after
    // finish().
    void close() {
        if (library != nullptr) os::current().close_library(library);
        library = nullptr;
    }
};

// Where an instance is in its life. Terminate is called only from
// initialising and running; free from every state but none and dead.
enum class State { loaded, instantiated, initialising, running, failed, dead, finished };

// Going through u8string makes the path read the bytes as UTF-8 on every platform. A plain char
// string would be taken in the system's code page on Windows.
std::filesystem::path utf8_path(std::string_view s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }
std::string utf8_string(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// The file: URI of a directory, as FMI 2.0 hands over the resources.
std::string file_uri(const std::filesystem::path& dir) {
    std::string path = utf8_string(std::filesystem::absolute(dir));
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    std::string uri = "file://";
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : path) {
        // char may be signed, and a byte above 127 would then give a negative index into hex. As
        // unsigned, the byte 0xC3 gives the digits 12 and 3, so "%C3".
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            std::string_view("-._~/:").find(c) != std::string_view::npos) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[u >> 4];
            uri += hex[u & 15];
        }
    }
    return uri;
}

}  // namespace

// The address of this object is given to the FMU as its logging environment, so it must not move
// while an instance exists. Fmu holds it through a unique_ptr, which keeps it in place.
struct Fmu::Impl {
    Origin origin;
    Setup setup;
    std::string shown;  // the FMU's file, quoted
    Description description;
    // Declared in this order so that the library is closed before its
    // directory goes (Windows removes no file of a loaded library).
    Directory directory;
    LoadedLibrary library;
    Binding binding{};
    State state = State::loaded;
    // Null until start() has been answered and again after finish(), which frees only a non-null
    // instance.
    void* instance = nullptr;
    double stop_time = 0;
    fmi2CallbackFunctions callbacks{};  // FMI 2.0 may keep a pointer to them

    std::vector<Group> input_groups, output_groups;
    std::vector<Port> input_ports, output_ports;
    std::vector<double> outputs;  // every output element, port after port
    // Where each output port begins in outputs: widths 1, 3 and 2 give the offsets 0, 1 and 4,
    // with 6 elements in all.
    std::vector<std::size_t> output_offsets;
    std::vector<Prepared> parameters;

    std::mutex warn_mutex;  // an FMU may log from a thread of its own
    // Counts every warning, including those not passed on; finish() works out from it how many
    // were left out.
    std::size_t warnings = 0;

    [[noreturn]] void fail(const std::string& detail) const { throw Error(origin, detail); }

    // With a maximum of 3, warnings 1 to 3 are passed on, the 4th is replaced by the notice, and
    // later ones are only counted. The callback runs with the mutex held, which keeps lines from
    // several threads apart, but means it must not lead back into warn(): the mutex is not
    // recursive.
    void warn(const std::string& detail) {
        const std::lock_guard<std::mutex> lock(warn_mutex);
        ++warnings;
        if (!setup.warn || warnings > max_warnings + 1) return;
        if (warnings == max_warnings + 1)
            setup.warn(origin.prefix() + "more warnings of this block are left out");
        else
            setup.warn(origin.prefix() + detail);
    }

    // Messages take the path of warnings whatever their status, so they share the same limit, and
    // an error reported here does not by itself stop the run. That is decided by what the called
    // function answers, in check(). Category and message may be null.
    void fmu_message(Status status, const char* category, const char* message) {
        std::string detail = "message from the FMU (" + status_name(description.version, status);
        if (category != nullptr && *category != 0) detail += ", category " + quote(category);
        detail += "): " + quote(message != nullptr ? message : "", '\'', 4 * text::max_shown);
        warn(detail);
    }

    // A call's answer: a warning line for warning and discard; for error,
    // fatal and pending an Error, the instance given up first.
    void check(Status s, const std::string& function, const std::string& when) {
        if (s == Status::ok) return;
        const std::string said = function + " answered " + status_name(description.version, s) + when;
        if (s == Status::warning || s == Status::discard) {
            warn(said);
            return;
        }
        // The state is set before the throw because it tells finish() what is still permitted:
        // dead means neither terminate nor free, failed means free alone. A pending answer counts
        // as failed.
        state = s == Status::fatal ? State::dead : State::failed;
        fail(s == Status::pending ? said + ": asynchronous steps are not supported" : said);
    }

    void load();
    void resolve();
    void prepare_parameters();
};

// ---- Loading ------------------------------------------------------------------

void Fmu::Impl::load() {
    shown = quote(setup.shown_file.empty() ? utf8_string(setup.file) : setup.shown_file, '\'', text::max_shown_path);
    const std::string fmu = "FMU " + shown + ": ";
    // Optional because the archive is opened inside the try block but is needed again for the
    // binary and the unpacking further down.
    std::optional<Archive> archive;
    try {
        // fail() throws Error, which the UnpackError handler below does not catch, so the message
        // gets its prefix just once.
        if (!os::current().identity(setup.file)) fail(fmu + "there is no such file");
        archive.emplace(setup.file);
        if (!archive->has("modelDescription.xml")) fail(fmu + "it has no modelDescription.xml: it is no FMU");
        const std::string xml = archive->read("modelDescription.xml", max_description);
        try {
            description = parse_description(xml);
        } catch (const DescriptionError& e) {
            fail(fmu + "modelDescription.xml" + (e.line() != 0 ? ":" + std::to_string(e.line()) : "") + ": " + e.what());
        }
    } catch (const UnpackError& e) {
        fail(fmu + e.what());
    }

    const std::string_view platform = platform_directory(description.version);
    if (platform.empty()) fail(fmu + "tarn runs no FMU on this platform");
    // For a 64-bit Linux FMI 3.0 model with the identifier "pump" this is
    // "binaries/x86_64-linux/pump.so". The same relative path finds the entry in the archive and
    // later the file on disk.
    const std::string binary =
        "binaries/" + std::string(platform) + "/" + description.model_identifier + std::string(binary_extension);
    if (!archive->has(binary)) {
        const auto present = archive->directories_under("binaries/");
        std::string has = "it has no binaries";
        if (!present.empty()) {
            has = "it has binaries for";
            for (std::size_t i = 0; i < present.size(); ++i) has += (i == 0 ? " " : ", ") + quote(present[i]);
        }
        fail(fmu + "no binary for this platform: there is no " + binary + " (" + has + ")");
    }

    // The parameters are checked before anything is written.
    prepare_parameters();

    std::filesystem::path parent = setup.temporary_parent;
    if (parent.empty()) {
        std::error_code ec;
        parent = std::filesystem::temp_directory_path(ec);
        if (ec) fail("no temporary directory to unpack " + shown + " in: " + ec.message());
    }
    int error = 0;
    // The path goes straight into its owner, so that every failure from here on removes the
    // directory. When the constructor of Fmu throws, ~Fmu does not run, but impl_ is still
    // destroyed, and its members clean up.
    directory.path = os::current().make_temporary_directory(parent, "tarn-fmu-", error);
    if (directory.path.empty())
        fail("cannot make a directory to unpack " + shown + " in under " +
             quote(utf8_string(parent), '\'', text::max_shown_path) + ": " + os::error_text(error));
    try {
        archive->unpack(directory.path, platform);
    } catch (const UnpackError& e) {
        fail(fmu + e.what());
    }

    std::string why;
    library.library = os::current().load_library(directory.path / utf8_path(binary), why);
    if (library.library == nullptr) fail(fmu + "its binary " + binary + " does not load: " + text::one_line(why));
    // Must be set before resolve(), which asks the binding for function names, and those depend on
    // the version.
    binding.version = description.version;
    binding.library = library.library;
    try {
        // resolve() knows only which function is wrong; the FMU and the binary are added to the
        // message here.
        resolve();
    } catch (const UnpackError& e) {
        fail(fmu + "its binary " + binary + " " + e.what());
    }

    lay_out(description.version, description, description.inputs, input_groups, input_ports);
    lay_out(description.version, description, description.outputs, output_groups, output_ports);
    std::size_t total = 0;
    for (const Port& p : output_ports) {
        output_offsets.push_back(total);
        total += p.width;
    }
    outputs.assign(total, 0.0);
}

// Finds the functions this FMU's calls need: the lifecycle, and the typed
// get and set of the kinds its ports and parameters use. Throws UnpackError
// naming the first that is missing.
void Fmu::Impl::resolve() {
    os::System& system = os::current();
    // Data exported under a function's name is refused as well as a missing symbol, since calling
    // such an address would crash.
    const auto find = [&](const std::string& name) {
        const os::Symbol s = system.symbol(library.library, name.c_str());
        if (s.address == nullptr) throw UnpackError("has no function " + name);
        if (!s.code) throw UnpackError("exports " + name + ", but not as a function");
        return s.address;
    };
    // A kind appears once for every variable that uses it; three real inputs look up fmi2SetReal
    // three times and store the same address. An FMU without fmi2GetBoolean still loads, provided
    // no output is boolean.
    std::vector<std::pair<bool, Kind>> uses;  // (set, kind)
    const Version v = description.version;
    for (const std::size_t i : description.inputs) uses.emplace_back(true, kind_of(v, description.variables[i].type));
    for (const std::size_t i : description.outputs) uses.emplace_back(false, kind_of(v, description.variables[i].type));
    // The reason prepare_parameters() has to run first: a setter needed by parameters alone would
    // otherwise not be looked up, and start() would call a null pointer.
    for (const Prepared& p : parameters) uses.emplace_back(true, p.group.kind);
    Binding& b = binding;
    if (v == Version::fmi2) {
        b.fmi2_instantiate = reinterpret_cast<decltype(b.fmi2_instantiate)>(find("fmi2Instantiate"));
        b.fmi2_free = reinterpret_cast<decltype(b.fmi2_free)>(find("fmi2FreeInstance"));
        b.fmi2_setup = reinterpret_cast<decltype(b.fmi2_setup)>(find("fmi2SetupExperiment"));
        b.fmi2_enter_init = reinterpret_cast<decltype(b.fmi2_enter_init)>(find("fmi2EnterInitializationMode"));
        b.fmi2_exit_init = reinterpret_cast<decltype(b.fmi2_exit_init)>(find("fmi2ExitInitializationMode"));
        b.fmi2_terminate = reinterpret_cast<decltype(b.fmi2_terminate)>(find("fmi2Terminate"));
        b.fmi2_do_step = reinterpret_cast<decltype(b.fmi2_do_step)>(find("fmi2DoStep"));
        for (const auto& [set, kind] : uses) {
            void* f = find(b.accessor(set, kind));
            switch (kind) {
                case Kind::f64:
                    if (set) b.fmi2_set_real = reinterpret_cast<decltype(b.fmi2_set_real)>(f);
                    else b.fmi2_get_real = reinterpret_cast<decltype(b.fmi2_get_real)>(f);
                    break;
                case Kind::i32:
                    if (set) b.fmi2_set_integer = reinterpret_cast<decltype(b.fmi2_set_integer)>(f);
                    else b.fmi2_get_integer = reinterpret_cast<decltype(b.fmi2_get_integer)>(f);
                    break;
                case Kind::b_int:
                    if (set) b.fmi2_set_boolean = reinterpret_cast<decltype(b.fmi2_set_boolean)>(f);
                    else b.fmi2_get_boolean = reinterpret_cast<decltype(b.fmi2_get_boolean)>(f);
                    break;
                default: b.fmi2_set_string = reinterpret_cast<decltype(b.fmi2_set_string)>(f); break;
            }
        }
    } else {
        b.fmi3_instantiate = reinterpret_cast<decltype(b.fmi3_instantiate)>(find("fmi3InstantiateCoSimulation"));
        b.fmi3_free = reinterpret_cast<decltype(b.fmi3_free)>(find("fmi3FreeInstance"));
        b.fmi3_enter_init = reinterpret_cast<decltype(b.fmi3_enter_init)>(find("fmi3EnterInitializationMode"));
        b.fmi3_exit_init = reinterpret_cast<decltype(b.fmi3_exit_init)>(find("fmi3ExitInitializationMode"));
        b.fmi3_terminate = reinterpret_cast<decltype(b.fmi3_terminate)>(find("fmi3Terminate"));
        b.fmi3_do_step = reinterpret_cast<decltype(b.fmi3_do_step)>(find("fmi3DoStep"));
        for (const auto& [set, kind] : uses) (set ? b.fmi3_set : b.fmi3_get)[static_cast<int>(kind)] = find(b.accessor(set, kind));
    }
}

// Each parameter the model gives, checked against the description and
// converted to the FMU's type, ready to be set at start().
void Fmu::Impl::prepare_parameters() {
    const Version v = description.version;
    // Views of the names held by the description, which must not change while this runs.
    std::vector<std::string_view> known;
    for (const std::size_t i : description.parameters) known.push_back(description.variables[i].name);
    std::string known_list;
    // Messages list at most 20 names. With 25 parameters, the first 20 are followed by ", ... (25
    // in all)".
    for (std::size_t i = 0; i < known.size() && i < 20; ++i) known_list += (i == 0 ? "" : ", ") + std::string(known[i]);
    if (known.size() > 20) known_list += ", ... (" + std::to_string(known.size()) + " in all)";

    for (const Parameter& p : setup.parameters) {
        // An error points to the parameter's own place in the model when that is known, and
        // otherwise to the block.
        const Origin at{p.where.empty() ? origin.where : p.where, origin.block};
        const auto fail_at = [&](const std::string& detail) { throw Error(at, detail); };
        const Variable* var = description.find(p.name);
        // find() may return any variable, an output for instance, so being found is not enough:
        // the name must also be among the parameters that can be set. The message tells the three
        // failures apart: unknown name, fixed parameter, other causality.
        const bool settable = var != nullptr && std::find(known.begin(), known.end(), var->name) != known.end();
        if (var == nullptr || !settable) {
            std::string detail = var == nullptr ? "the FMU has no parameter " + quote(p.name)
                                                : quote(p.name) + " is " +
                                                      (var->causality == Causality::parameter
                                                           ? "a " + std::string(variability_name(var->variability)) + " parameter, which cannot be set"
                                                           : "no parameter but a variable of causality " +
                                                                 std::string(causality_name(var->causality)));
            if (var == nullptr) detail += text::did_you_mean(p.name, known);
            detail += known.empty() ? "; it has no parameters" : "; its parameters: " + known_list;
            // This throws, so var is not null below, although the lambda's type does not show it.
            fail_at(detail);
        }
        const Kind k = kind_of(v, var->type);
        const std::string_view type = type_name(v, var->type);
        const bool vowel = type.front() == 'I' || type.front() == 'E';  // Integer, Int8, Enumeration
        const std::string what = "parameter " + quote(var->name) + " is " +
                                 (var->width > 1 ? "an array of " + std::to_string(var->width) + " "
                                                 : std::string(vowel ? "an " : "a ")) +
                                 std::string(type);
        // The group is built by hand, not by lay_out(): each parameter is set in a call of its
        // own, so that a refusal can name it. Hence one reference, with values equal to the width.
        Prepared out{Group{k, {var->value_reference}, {}, var->width}, {}, {}, var->name};
        out.group.storage.assign((var->width * size_of(k) + 7) / 8 + 1, 0);
        if (k == Kind::text || !is_port_type(var->type)) {
            if (var->type != Type::string)
                fail_at(what + ", which takes no value from a model (tarn sets numbers, booleans and strings)");
            const auto* s = std::get_if<std::string>(&p.value);
            if (s == nullptr || var->width != 1) fail_at(what + " and takes a string");
            out.texts.push_back(*s);
            // The pointer is taken from the stored copy, after it is in place. Only one string is
            // added, so the vector does not grow and move it.
            out.pointers.push_back(out.texts.back().c_str());
            parameters.push_back(std::move(out));
            continue;
        }
        const auto takes = [&]() -> std::string {
            if (k == Kind::b_int || k == Kind::b_bool) return " and takes true or false";
            if (is_integer(k)) return " and takes whole numbers from " + range_text(k);
            return " and takes numbers";
        };
        std::vector<double> numbers;
        // Set only when the model gives a whole number. It keeps all 64 bits, which the copy in
        // numbers may have rounded.
        std::optional<std::int64_t> integer;
        if (const auto* list = std::get_if<std::vector<double>>(&p.value)) {
            // A scalar refuses any list, even one with a single element.
            if (var->width == 1) fail_at(what + takes() + ", not a list");
            numbers = *list;
        } else if (var->width > 1) {
            fail_at(what + ": give a list of " + std::to_string(var->width) + " numbers");
        } else if (const auto* b = std::get_if<bool>(&p.value)) {
            if (k != Kind::b_int && k != Kind::b_bool) fail_at(what + takes() + ", not a boolean");
            numbers.push_back(*b ? 1.0 : 0.0);
        } else if (const auto* i = std::get_if<std::int64_t>(&p.value)) {
            integer = *i;
            numbers.push_back(static_cast<double>(*i));
        } else if (const auto* d = std::get_if<double>(&p.value)) {
            numbers.push_back(*d);
        } else {
            fail_at(what + takes() + ", not a string");
        }
        if (numbers.size() != var->width)
            fail_at(what + ": give a list of " + std::to_string(var->width) + " numbers, not " + std::to_string(numbers.size()));
        if ((k == Kind::b_int || k == Kind::b_bool) && std::holds_alternative<bool>(p.value) == false)
            fail_at(what + takes() + ", not a number");
        for (std::size_t e = 0; e < numbers.size(); ++e) {
            const double x = numbers[e];
            // Unlike step(), which truncates inputs, a parameter must be whole to begin with: 2.5
            // for an Int32 is refused, while 2.0 is taken. NaN fails too, as it is not equal to
            // its own truncation.
            const bool ok = integer ? integer_to_fmu(k, *integer, out.group.slot(e))
                            : is_integer(k) ? std::trunc(x) == x && to_fmu(k, x, out.group.slot(e))
                                            : to_fmu(k, x, out.group.slot(e));
            // to_fmu() turns a double too large for Float32 into infinity and reports success. For
            // a parameter that is refused: 1e39 fails, whereas an infinity given as such is kept.
            if (!ok || (k == Kind::f32 && std::isfinite(x) && std::isinf(take<float>(out.group.slot(e)))))
                fail_at(what + takes() + ", not " + (integer ? std::to_string(*integer) : number_text(x)));
        }
        parameters.push_back(std::move(out));
    }
}

// ---- The lifecycle ----------------------------------------------------------------

Fmu::Fmu(Origin origin, Setup setup) : impl_(std::make_unique<Impl>()) {
    impl_->origin = std::move(origin);
    impl_->setup = std::move(setup);
    impl_->load();
}

// An exception leaving a destructor would end the program, so a failed terminate is dropped here.
// A caller that wants to hear of it calls finish() first.
Fmu::~Fmu() {
    try {
        finish();
    } catch (...) {
    }
}

const Origin& Fmu::origin() const { return impl_->origin; }
const Description& Fmu::description() const { return impl_->description; }
const std::filesystem::path& Fmu::directory() const { return impl_->directory.path; }
// Port numbers count within the description's inputs, as lay_out() kept their order. at() throws
// std::out_of_range for a number beyond them.
std::size_t Fmu::input_width(std::size_t port) const { return impl_->input_ports.at(port).width; }
std::size_t Fmu::output_width(std::size_t port) const { return impl_->output_ports.at(port).width; }

void Fmu::start(double stop_time) {
    Impl& m = *impl_;
    // Any state but loaded is refused, which includes an instance that has failed or was finished.
    if (m.state != State::loaded) m.fail("the FMU is started twice");
    m.stop_time = stop_time;
    const Binding& b = m.binding;
    const std::string resources = utf8_string(m.directory.path / "resources");
    if (m.description.version == Version::fmi2) {
        m.callbacks.logger = tarn_fmi2_logger;
        m.callbacks.allocateMemory = std::calloc;
        m.callbacks.freeMemory = std::free;
        // Without this callback an FMI 2.0 step must complete before it returns, which agrees with
        // check() treating a pending answer as an error.
        m.callbacks.stepFinished = nullptr;
        // The loggers cast this pointer back to Impl*, so exactly that type must be passed.
        m.callbacks.componentEnvironment = &m;
        const std::string uri = file_uri(m.directory.path / "resources");
        m.instance = b.fmi2_instantiate(m.origin.block.c_str(), fmi2CoSimulation, m.description.token.c_str(),
                                        uri.c_str(), &m.callbacks, fmi2False, m.setup.debug_logging ? fmi2True : fmi2False);
        if (m.instance == nullptr) {
            m.state = State::dead;
            m.fail("fmi2Instantiate answered no instance");
        }
    } else {
        // FMI 3.0 takes a native path ending in a separator, where FMI 2.0 takes a URI.
        const std::string path = resources + static_cast<char>(std::filesystem::path::preferred_separator);
        // Event mode and early return are declined and no intermediate update callback is given,
        // so every step is expected to run its full length.
        m.instance = b.fmi3_instantiate(m.origin.block.c_str(), m.description.token.c_str(), path.c_str(), fmi3False,
                                        m.setup.debug_logging, fmi3False, fmi3False, nullptr, 0, &m,
                                        tarn_fmi3_log_message, nullptr);
        if (m.instance == nullptr) {
            // There is no instance to terminate or free, so finish() is left with the library and
            // the directory alone.
            m.state = State::dead;
            m.fail("fmi3InstantiateCoSimulation answered no instance");
        }
    }
    // From here on finish() has an instance to free, even if one of the calls below fails.
    m.state = State::instantiated;
    for (Prepared& p : m.parameters) {
        // The setters for strings read an array of char pointers, so what goes into storage is the
        // pointer and not the text.
        if (p.group.kind == Kind::text) put(p.group.slot(0), p.pointers[0]);
        m.check(b.set(m.instance, p.group), b.accessor(true, p.group.kind),
                " setting parameter " + quote(p.name));
    }
    if (m.description.version == Version::fmi2) {
        // FMI 2.0 wants the experiment set up before initialisation is entered; FMI 3.0 passes the
        // same values on entering. No tolerance is defined, the start time is 0 and the stop time
        // is given.
        m.check(status_of(b.fmi2_setup(m.instance, fmi2False, 0.0, 0.0, fmi2True, stop_time)), "fmi2SetupExperiment", "");
        m.check(status_of(b.fmi2_enter_init(m.instance)), "fmi2EnterInitializationMode", "");
        m.state = State::initialising;
        m.check(status_of(b.fmi2_exit_init(m.instance)), "fmi2ExitInitializationMode", "");
    } else {
        m.check(status_of(b.fmi3_enter_init(m.instance, fmi3False, 0.0, 0.0, fmi3True, stop_time)),
                "fmi3EnterInitializationMode", "");
        m.state = State::initialising;
        m.check(status_of(b.fmi3_exit_init(m.instance)), "fmi3ExitInitializationMode", "");
    }
    m.state = State::running;
    // The outputs are fetched once before any step, so that write_outputs() has the values for t =
    // 0.
    for (Group& g : m.output_groups) m.check(b.get(m.instance, g), b.accessor(false, g.kind), " after initialisation");
    for (std::size_t p = 0; p < m.output_ports.size(); ++p) {
        const Port& port = m.output_ports[p];
        const Group& g = m.output_groups[port.group];
        for (std::size_t e = 0; e < port.width; ++e) m.outputs[m.output_offsets[p] + e] = from_fmu(g.kind, g.slot(port.first + e));
    }
}

// Copies what start() or step() stored and does not call the FMU, so it can be repeated at no cost
// to the model. If fewer pointers than ports are given, the remaining ports are skipped; each
// pointer needs room for its port's full width.
void Fmu::write_outputs(std::span<double* const> outputs) const {
    const Impl& m = *impl_;
    for (std::size_t p = 0; p < m.output_ports.size() && p < outputs.size(); ++p)
        std::copy_n(m.outputs.begin() + static_cast<std::ptrdiff_t>(m.output_offsets[p]), m.output_ports[p].width,
                    outputs[p]);
}

void Fmu::step(std::uint64_t k, std::span<const double* const> inputs) {
    Impl& m = *impl_;
    if (m.state != State::running) m.fail("the FMU is not running");
    // If step_size were 0.1 and the stop time 1.0, step 9 would end at 1.0 and be made, while step
    // 10 would end at 1.1 and be left out, with the outputs kept as they were. The allowance of a
    // millionth of a step stops rounding in t + step_size from dropping the last step.
    const double t = step_time(static_cast<std::int64_t>(k));
    // The step that would end past the stop time is not made: its outputs
    // belong to no step of the run.
    if (t + step_size > m.stop_time + step_size * 1e-6) return;
    const Binding& b = m.binding;
    for (std::size_t p = 0; p < m.input_ports.size(); ++p) {
        const Port& port = m.input_ports[p];
        Group& g = m.input_groups[port.group];
        // A port with no pointer, or beyond the end of inputs, reads as 0 in every element.
        const double* in = p < inputs.size() ? inputs[p] : nullptr;
        for (std::size_t e = 0; e < port.width; ++e) {
            const double x = in != nullptr ? in[e] : 0.0;
            // All inputs are converted before the first one is set, so a value out of range stops
            // the step before the FMU has seen any of it. The state stays running, and finish()
            // can still terminate normally. Numbers and booleans in floating or boolean ports
            // convert whatever their value, which is why the message can quote an integer range.
            if (to_fmu(port.kind, x, g.slot(port.first + e))) continue;
            const Variable& v = m.description.variables[port.variable];
            m.fail("input " + std::to_string(p) + " " + quote(v.name) +
                   (port.width > 1 ? " element " + std::to_string(e) : "") + " (" +
                   std::string(type_name(m.description.version, v.type)) + ") is " + number_text(x) + " " + at_step(k) +
                   ", outside " + range_text(port.kind));
        }
    }
    for (const Group& g : m.input_groups) {
        // The test for ok is repeated outside check() because the call's arguments build strings,
        // which would otherwise happen for every group in every step.
        if (const Status s = b.set(m.instance, g); s != Status::ok) m.check(s, b.accessor(true, g.kind), " " + at_step(k));
    }
    if (m.description.version == Version::fmi2) {
        // The last argument promises that the FMU will not be set back to a time before t, so it
        // may discard what it kept for that.
        const Status s = status_of(b.fmi2_do_step(m.instance, t, step_size, fmi2True));
        if (s != Status::ok) m.check(s, "fmi2DoStep", " " + at_step(k));
    } else {
        fmi3Boolean event = fmi3False, terminate = fmi3False, early = fmi3False;
        fmi3Float64 last = t;
        const Status s = status_of(b.fmi3_do_step(m.instance, t, step_size, fmi3True, &event, &terminate, &early, &last));
        if (s != Status::ok) m.check(s, "fmi3DoStep", " " + at_step(k));
        // The FMU has answered without an error here, so the state stays running and finish()
        // still calls terminate before freeing.
        if (terminate) m.fail("fmi3DoStep asked to end the simulation " + at_step(k));
    }
    // Every group is fetched before any output is converted, so if a get fails, the stored outputs
    // are still those of the step before.
    for (Group& g : m.output_groups) {
        if (const Status s = b.get(m.instance, g); s != Status::ok) m.check(s, b.accessor(false, g.kind), " " + at_step(k));
    }
    for (std::size_t p = 0; p < m.output_ports.size(); ++p) {
        const Port& port = m.output_ports[p];
        const Group& g = m.output_groups[port.group];
        double* out = m.outputs.data() + m.output_offsets[p];
        for (std::size_t e = 0; e < port.width; ++e) out[e] = from_fmu(g.kind, g.slot(port.first + e));
    }
}

void Fmu::finish() {
    Impl& m = *impl_;
    if (m.state == State::finished) return;
    const State was = m.state;
    // Set before any call into the FMU, so that a second finish(), from the destructor for
    // example, returns at once even when this one ends in a throw.
    m.state = State::finished;
    const Binding& b = m.binding;
    const bool v2 = m.description.version == Version::fmi2;
    Status terminated = Status::ok;
    if (was == State::initialising || was == State::running)
        terminated = v2 ? status_of(b.fmi2_terminate(m.instance)) : status_of(b.fmi3_terminate(m.instance));
    // After a fatal answer no function of the FMU may be called; after an
    // error only freeing (or a reset).
    if (m.instance != nullptr && was != State::dead && !(terminated == Status::fatal)) {
        if (v2)
            b.fmi2_free(m.instance);
        else
            b.fmi3_free(m.instance);
    }
    // The order is fixed: the instance is freed while the library that holds the free function is
    // still loaded, and the library is closed before its directory is removed.
    m.instance = nullptr;
    m.library.close();
    m.directory.remove();
    if (m.warnings > max_warnings) {
        // With a maximum of 3 and 5 warnings counted, 2 were left out. The line goes to setup.warn
        // directly, because warn() is past its limit and would swallow it.
        const std::size_t left_out = m.warnings - max_warnings;
        if (m.setup.warn) m.setup.warn(m.origin.prefix() + std::to_string(left_out) + " more warnings were left out");
    }
    // The answer to terminate is reported last, when everything is released, so throwing here
    // leaves nothing behind.
    const std::string terminate = v2 ? "fmi2Terminate" : "fmi3Terminate";
    if (terminated == Status::warning || terminated == Status::discard) {
        if (m.setup.warn) m.setup.warn(m.origin.prefix() + terminate + " answered " + status_name(m.description.version, terminated));
    } else if (terminated != Status::ok) {
        m.fail(terminate + " answered " + status_name(m.description.version, terminated));
    }
}

// ---- The loggers ------------------------------------------------------------------

namespace {

// Formats in two passes: the first only measures, the second writes. The first works on a copy
// because vsnprintf uses up the argument list it is given. If measuring fails, the unformatted
// text is returned, so the message is not lost.
std::string formatted(const char* format, va_list arguments) {
    if (format == nullptr) return {};
    va_list copy;
    va_copy(copy, arguments);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return format;
    // One character more than the text, since vsnprintf also writes a terminator; the resize below
    // cuts it off again.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

}  // namespace

extern "C" {

static void tarn_fmi2_logger(fmi2ComponentEnvironment environment, fmi2String, fmi2Status status, fmi2String category,
                             fmi2String message, ...) {
    if (environment == nullptr) return;
    try {
        va_list arguments;
        va_start(arguments, message);
        const std::string text = formatted(message, arguments);
        va_end(arguments);
        // The environment is the Impl that start() stored in the callbacks. An unknown status
        // number is turned into an error by status_of().
        static_cast<Fmu::Impl*>(environment)
            ->fmu_message(status_of(static_cast<int>(status)), category, text.c_str());
    } catch (...) {
        // Nothing may cross back into the FMU's C code.
    }
}

// FMI 3.0 delivers the text already formatted, so it is passed on as it is and a percent sign in
// it has no special meaning. As in the FMI 2.0 logger, exceptions end here, because the caller is
// C code.
static void tarn_fmi3_log_message(fmi3InstanceEnvironment environment, fmi3Status status, fmi3String category,
                                  fmi3String message) {
    if (environment == nullptr) return;
    try {
        static_cast<Fmu::Impl*>(environment)
            ->fmu_message(status_of(static_cast<int>(status)), category, message);
    } catch (...) {
    }
}
}

}  // namespace tarn::fmu
