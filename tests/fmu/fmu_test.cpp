// The FMU library against real FMUs that the build compiles and packs:
// ports, values of every type in and out, parameters, the calls' order and
// count (each fixture appends every FMI call it gets to a journal file),
// failing and warning steps, the FMU's messages, and the broken FMUs, each
// refused with its one line and nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "files.h"
#include "scratch.h"
#include "tarn/fmu.h"

namespace fs = std::filesystem;
using tarn::fmu::Error;
using tarn::fmu::Fmu;
using tarn::fmu::Origin;
using tarn::fmu::Parameter;
using tarn::fmu::Setup;
using tarn::fmu::Version;

namespace {

// The paths come from macros that the build must define as string literals; without them this code
// does not compile.
const fs::path fmus = TARN_TEST_FMUS;
// The entry of absolute.fmu names absolute.txt in this directory, so the loading tests create the
// directory first and then expect it to stay empty.
const fs::path escaped = TARN_TEST_ESCAPE_DIR;

#if defined(_WIN32)
// Part of the binary names in the expected error texts, which therefore differ by platform.
const std::string suffix = ".dll";
#else
const std::string suffix = ".so";
#endif
// The path of a binary as the error messages spell it, with forward slashes and a trailing one, so
// that bin2 + "fixture2" + suffix gives the whole entry name.
const std::string bin2 = "binaries/" + std::string(tarn::fmu::platform_directory(Version::fmi2)) + "/";
const std::string bin3 = "binaries/" + std::string(tarn::fmu::platform_directory(Version::fmi3)) + "/";

// Place and block name open each expected error: "m.toml:7: block 'ctl' (fmu): ". Changing either
// one breaks those texts.
const Origin origin{"m.toml:7", "ctl"};

// The warnings of one FMU, and where it unpacks.
struct Harness {
    // Filled by the callback that setup() hands out. The Harness therefore has to outlive its Fmu,
    // which the tests ensure by declaring it first, since locals are destroyed in reverse order.
    std::vector<std::string> warnings;
    fs::path temporary = scratch::dir() / "tmp";
    Harness() { fs::create_directories(temporary); }

    // Reads the member temporary at the time of the call, so a test that wants another directory
    // must assign it before calling this. The shown name is the bare file name, which keeps the
    // build's paths out of the expected messages.
    Setup setup(const std::string& fmu, std::vector<Parameter> parameters = {}) {
        Setup s;
        s.file = fmus / fmu;
        s.shown_file = fmu;
        s.temporary_parent = temporary;
        s.parameters = std::move(parameters);
        // Captures this, not a copy of the vector: a Harness that is moved or copied after setup()
        // would leave the callback writing to the old object.
        s.warn = [this](const std::string& line) { warnings.push_back(line); };
        return s;
    }
    // Holds only once the Fmu has finished or is destroyed, because a running one keeps its
    // unpacked directory here. is_empty throws if the directory itself is missing.
    bool nothing_left() const { return fs::is_empty(temporary); }
};

// Turns indices into d.variables into names and keeps their order, so comparing the result also
// checks the order of the ports.
std::vector<std::string> names(const tarn::fmu::Description& d, const std::vector<std::size_t>& which) {
    std::vector<std::string> out;
    for (const std::size_t i : which) out.push_back(d.variables[i].name);
    return out;
}

// The FMI calls in a fixture's journal, one per line.
std::vector<std::string> journal(const fs::path& file) {
    std::vector<std::string> calls;
    std::string text = files::read(file), line;
    // A line counts once its newline is reached, so trailing text without one is dropped. Carriage
    // returns are skipped, which gives the same lines from a file written in Windows text mode.
    for (const char c : text) {
        if (c == '\n') {
            calls.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    return calls;
}

// Compares whole lines: "fmi3DoStep" matches a line holding just that, while a call journalled
// with arguments, such as "fmi2SetupExperiment 0 1 2", needs the arguments in the text too. The
// cast turns the signed result of std::count into the unsigned type the tests compare with.
std::size_t count(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// Inputs and outputs as buffers, one per port of its width.
struct Buffers {
    std::vector<std::vector<double>> in, out;
    // These point into the storage of the vectors above, so a port may be overwritten in place but
    // not resized, and a copy of a Buffers would still point at the original's storage.
    std::vector<const double*> in_ptrs;
    std::vector<double*> out_ptrs;
    explicit Buffers(const Fmu& f) {
        for (std::size_t p = 0; p < f.description().inputs.size(); ++p) in.emplace_back(f.input_width(p), 0.0);
        // Outputs start at -1, so a port that write_outputs() leaves untouched differs from the
        // zeros the tests expect after initialisation, such as steps.
        for (std::size_t p = 0; p < f.description().outputs.size(); ++p) out.emplace_back(f.output_width(p), -1.0);
        for (auto& v : in) in_ptrs.push_back(v.data());
        for (auto& v : out) out_ptrs.push_back(v.data());
    }
    // Passes on what the caller left in the input buffers. They keep their values between steps,
    // so a test sets just the inputs that change.
    void step(Fmu& f, std::uint64_t k) { f.step(k, in_ptrs); }
    void read(const Fmu& f) { f.write_outputs(out_ptrs); }
    // The output of that name: its first element.
    double operator()(const Fmu& f, const std::string& name) const {
        const auto& d = f.description();
        for (std::size_t p = 0; p < d.outputs.size(); ++p)
            if (d.variables[d.outputs[p]].name == name) return out[p][0];
        // Marks the test as failed but lets it go on with 0. The lookups below return references
        // and have no such value to give, so they throw instead.
        ADD_FAILURE() << "no output " << name;
        return 0;
    }
    // Copies into the input's buffer, which the step reads through in_ptrs.
    void set(const Fmu& f, const std::string& name, const std::vector<double>& values) {
        auto& port = input(f, name);
        // A fatal assertion returns from this void function, not from the test: on a wrong size
        // the buffer keeps its old values, the test is marked failed and its next statement still
        // runs.
        ASSERT_EQ(port.size(), values.size()) << name;
        std::copy(values.begin(), values.end(), port.begin());
    }
    // The reference allows writing elements directly, as in b.input(f, "real_in")[0] = 0.1, and
    // in_ptrs sees the change without further work.
    std::vector<double>& input(const Fmu& f, const std::string& name) {
        const auto& d = f.description();
        for (std::size_t p = 0; p < d.inputs.size(); ++p)
            if (d.variables[d.inputs[p]].name == name) return in[p];
        throw std::logic_error("no input " + name);
    }
    const std::vector<double>& output(const Fmu& f, const std::string& name) const {
        const auto& d = f.description();
        for (std::size_t p = 0; p < d.outputs.size(); ++p)
            if (d.variables[d.outputs[p]].name == name) return out[p];
        throw std::logic_error("no output " + name);
    }
};

// Returns the message of a tarn Error and lets other exceptions through to the test. Objects made
// inside the callable are gone by the time this returns, so a caller can check nothing_left()
// right after. The text for no error equals no expected message, so a missing error shows up in
// the comparison.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// ---- Ports ------------------------------------------------------------------

TEST(FmuPorts, Fmi2InputsAndOutputsInDescriptionOrderStringsApart) {
    Harness h;
    // Constructing the Fmu is enough to read its description; this test never calls start().
    Fmu f(origin, h.setup("types2.fmu"));
    const auto& d = f.description();
    EXPECT_EQ(d.version, Version::fmi2);
    EXPECT_EQ(names(d, d.inputs), (std::vector<std::string>{"bool_in", "int_in", "real_in", "enum_in"}));
    EXPECT_EQ(names(d, d.outputs), (std::vector<std::string>{"real_out", "enum_out", "int_out", "bool_out", "steps",
                                                             "time_out", "resource"}));
    // String variables are kept out of inputs and outputs, since ports carry doubles, and are
    // listed here instead.
    EXPECT_EQ(names(d, d.unconnected), (std::vector<std::string>{"text_in", "text_out"}));
    EXPECT_EQ(names(d, d.parameters), (std::vector<std::string>{"gain", "offset", "fail_at", "fail_status", "warn_at",
                                                                "log_steps", "label", "journal"}));
    const auto* gain = d.find("gain");
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(gain->unit, "V/V");  // from its declared type
    EXPECT_EQ(gain->description, "real_out = gain * real_in");
    EXPECT_EQ(d.find("real_in")->unit, "V");
    EXPECT_EQ(tarn::fmu::type_name(Version::fmi2, d.find("enum_in")->type), "Enumeration");
    EXPECT_EQ(tarn::fmu::type_name(Version::fmi2, d.find("int_in")->type), "Integer");
    // Zero is an ordinary value reference and must not be taken to mean that there is none.
    EXPECT_EQ(d.find("int_in")->value_reference, 0u);
    EXPECT_EQ(d.find("enum_out")->value_reference, 6u);
}

TEST(FmuPorts, Fmi3EveryNumberTypeAndArraysAsOnePortOfTheirWidth) {
    Harness h;
    Fmu f(origin, h.setup("types3.fmu"));
    const auto& d = f.description();
    EXPECT_EQ(d.version, Version::fmi3);
    EXPECT_EQ(names(d, d.inputs),
              (std::vector<std::string>{"f32_in", "f64_in", "i8_in", "u8_in", "i16_in", "u16_in", "i32_in", "u32_in",
                                        "i64_in", "u64_in", "bool_in", "enum_in", "vec_in", "bytes_in"}));
    EXPECT_EQ(names(d, d.unconnected), (std::vector<std::string>{"text_in", "blob_in", "tick", "text_out"}));
    // The argument is a position in d.inputs, not a variable index or a value reference: counting
    // from 0, vec_in is 12 and bytes_in is 13.
    EXPECT_EQ(f.input_width(12), 3u);
    EXPECT_EQ(f.input_width(13), 8u);  // sized by the structural parameter n_bytes
    // The dimension is already resolved to the number 8, so a reader of the description need not
    // look up n_bytes.
    EXPECT_EQ(d.find("bytes_in")->dimensions, (std::vector<std::uint64_t>{8}));
    EXPECT_EQ(f.output_width(0), 1u);
    EXPECT_EQ(d.find("f64_in")->unit, "rpm");
    EXPECT_EQ(d.find("time_out")->unit, "s");
    EXPECT_EQ(tarn::fmu::type_name(Version::fmi3, d.find("u16_in")->type), "UInt16");
    // time is independent, n_bytes structural: neither is a port nor settable.
    EXPECT_EQ(std::find(d.parameters.begin(), d.parameters.end(), 0u), d.parameters.end());
    EXPECT_EQ(d.find("n_bytes")->causality, tarn::fmu::Causality::structural_parameter);
}

// ---- Values in and out ------------------------------------------------------------

// At step k the outputs are those after step k - 1 (after initialisation
// at step 0); the step then takes step k's inputs.
TEST(FmuValues, Fmi2ConversionsAndTiming) {
    Harness h;
    // The values use the alternatives of the parameter's variant: a double for the Real gain, a
    // 64-bit integer for the Integer offset.
    Fmu f(origin, h.setup("types2.fmu", {{"gain", 2.5, ""}, {"offset", std::int64_t{3}, ""}}));
    f.start(1.0);
    Buffers b(f);
    b.read(f);
    EXPECT_EQ(b(f, "steps"), 0);
    EXPECT_EQ(b(f, "int_out"), 3);      // 0 + offset, after initialisation
    EXPECT_EQ(b(f, "resource"), 42);    // read from resources/ through the URI it was given
    b.input(f, "real_in")[0] = 0.1;
    b.input(f, "int_in")[0] = -7.9;     // truncated toward zero
    b.input(f, "bool_in")[0] = 0.25;    // nonzero: true
    b.input(f, "enum_in")[0] = 7;
    b.step(f, 0);
    b.read(f);
    // Exact equality is meant: both sides multiply the same two doubles. The integer line works
    // out as -7.9 truncated to -7, plus the offset 3, giving -4.
    EXPECT_EQ(b(f, "real_out"), 2.5 * 0.1);
    EXPECT_EQ(b(f, "int_out"), -7 + 3);
    EXPECT_EQ(b(f, "bool_out"), 1);
    EXPECT_EQ(b(f, "enum_out"), 7);
    EXPECT_EQ(b(f, "steps"), 1);
    // A step lasts 0.02 s, so step k ends at (k + 1) * 0.02: 0.02 after step 0 and 0.04 after step
    // 1.
    EXPECT_EQ(b(f, "time_out"), 0.02);
    b.input(f, "bool_in")[0] = 0;
    b.input(f, "int_in")[0] = 2147483647;
    b.step(f, 1);
    b.read(f);
    EXPECT_EQ(b(f, "bool_out"), 0);
    // 2147483647 + 3 is 2147483650; less 2^32 that is -2147483646, the value written here as
    // -2147483648 + 2.
    EXPECT_EQ(b(f, "int_out"), -2147483648.0 + 2);  // the FMU's own sum wraps; tarn passes it as it comes
    EXPECT_EQ(b(f, "time_out"), 0.04);
    // The Fmu is still in scope, so without this call its directory would still be there for the
    // check below.
    f.finish();
    EXPECT_TRUE(h.nothing_left());
}

TEST(FmuValues, Fmi3EveryTypeAtItsLimits) {
    Harness h;
    // A gain of -1 makes f64_out and vec_out come back negated while the other types pass through
    // unscaled.
    Fmu f(origin, h.setup("types3.fmu", {{"gain", -1.0, ""}}));
    f.start(1.0);
    Buffers b(f);
    b.read(f);
    EXPECT_EQ(b(f, "resource"), 43);
    EXPECT_EQ(b(f, "coeff_sum"), 3);  // 1 + 2, the array parameter's start values
    // Fractions are cut before the range is judged: -128.9 becomes -128 and 255.5 becomes 255,
    // both allowed. A Boolean is not cut first, so -0.0001 is true. The Int64 literal is odd and
    // beyond 2^53, so as a double it is already -9007199254740992. The UInt64 value is 2^64 -
    // 2048, the largest double below 2^64.
    const struct {
        const char* in;
        const char* out;
        double value;
        double expected;
    } cases[] = {
        {"f32_in", "f32_out", 0.1, static_cast<double>(0.1f)},
        {"f64_in", "f64_out", 1e300, -1e300},
        {"i8_in", "i8_out", -128.9, -128},
        {"u8_in", "u8_out", 255.5, 255},
        {"i16_in", "i16_out", -32768, -32768},
        {"u16_in", "u16_out", 65535, 65535},
        {"i32_in", "i32_out", -2147483648.0, -2147483648.0},
        {"u32_in", "u32_out", 4294967295.0, 4294967295.0},
        {"i64_in", "i64_out", -9007199254740993.0, -9007199254740992.0},
        {"u64_in", "u64_out", 18446744073709549568.0, 18446744073709549568.0},
        {"bool_in", "bool_out", -0.0001, 1},
        {"enum_in", "enum_out", 7, 7},
    };
    // All inputs are set before a single step, so a value that landed in the wrong port would show
    // in the comparisons after it.
    for (const auto& c : cases) b.input(f, c.in)[0] = c.value;
    b.set(f, "vec_in", {1, 2, 3});
    b.set(f, "bytes_in", {0, 1, 2, 3, 252, 253, 254, 255});
    b.step(f, 0);
    b.read(f);
    for (const auto& c : cases) EXPECT_EQ(b(f, c.out), c.expected) << c.in;
    EXPECT_EQ(b.output(f, "vec_out"), (std::vector<double>{-1, -2, -3}));
    EXPECT_EQ(b.output(f, "bytes_out"), (std::vector<double>{0, 1, 2, 3, 252, 253, 254, 255}));
    // Floating point as is: beyond Float32's range it is infinite, NaN stays.
    b.input(f, "f32_in")[0] = -1e300;
    b.input(f, "f64_in")[0] = std::numeric_limits<double>::quiet_NaN();
    b.step(f, 1);
    b.read(f);
    EXPECT_EQ(b(f, "f32_out"), -std::numeric_limits<double>::infinity());
    // NaN compares unequal to itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(b(f, "f64_out")));
}

// An integer outside the FMU's type (NaN and the infinities among them)
// stops the step before any value is set; the FMU itself is sound, so it is
// terminated as usual.
TEST(FmuValues, OutOfRangeIntegersEndTheStepNamingThePort) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The values lie just past the limits after truncation: -129.5 becomes -129, one below Int8's
    // lowest. 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one more than its type
    // holds. The text quotes the value as given, before truncation.
    const struct {
        const char* input;
        double value;
        std::string says;
    } cases[] = {
        {"i8_in", 128, "input 2 'i8_in' (Int8) is 128 at step 0 (t = 0 s), outside -128 to 127"},
        {"i8_in", -129.5, "input 2 'i8_in' (Int8) is -129.5 at step 0 (t = 0 s), outside -128 to 127"},
        {"u8_in", -1, "input 3 'u8_in' (UInt8) is -1 at step 0 (t = 0 s), outside 0 to 255"},
        {"u16_in", 65536, "input 5 'u16_in' (UInt16) is 65536 at step 0 (t = 0 s), outside 0 to 65535"},
        {"i32_in", nan, "input 6 'i32_in' (Int32) is nan at step 0 (t = 0 s), outside -2147483648 to 2147483647"},
        {"u32_in", 4294967296.0, "input 7 'u32_in' (UInt32) is 4294967296 at step 0 (t = 0 s), outside 0 to 4294967295"},
        {"i64_in", inf, "input 8 'i64_in' (Int64) is inf at step 0 (t = 0 s), outside -9223372036854775808 to 9223372036854775807"},
        {"u64_in", 18446744073709551616.0,
         "input 9 'u64_in' (UInt64) is 18446744073709551616 at step 0 (t = 0 s), outside 0 to 18446744073709551615"},
        {"bytes_in", 256, "input 13 'bytes_in' element 0 (UInt8) is 256 at step 0 (t = 0 s), outside 0 to 255"},
    };
    for (const auto& c : cases) {
        Harness h;
        // The difference of the pointers is the index of the case. It gives each case a journal of
        // its own, which matters because fixtures append and the counts below must not include an
        // earlier case.
        const auto journal_file = scratch::file(std::to_string(&c - cases) + ".journal");
        Fmu f(origin, h.setup("types3.fmu", {{"journal", journal_file.string(), ""}}));
        f.start(1.0);
        Buffers b(f);
        // The other inputs stay at 0, which is in range for each type, so the port under test is
        // the one to be refused.
        b.input(f, c.input)[0] = c.value;
        EXPECT_EQ(error_of([&] { b.step(f, 0); }), "m.toml:7: block 'ctl' (fmu): " + c.says);
        // Has to come before the journal is read, because the calls that end the instance are made
        // here.
        f.finish();
        const auto calls = journal(journal_file);
        EXPECT_EQ(count(calls, "fmi3DoStep"), 0u) << c.input;
        EXPECT_EQ(count(calls, "fmi3Terminate"), 1u) << c.input;
        EXPECT_EQ(count(calls, "fmi3FreeInstance"), 1u) << c.input;
    }
    // Of the enumeration of FMI 2.0 (an Integer), the range of 32 bits.
    Harness h;
    Fmu f(origin, h.setup("types2.fmu"));
    f.start(1.0);
    Buffers b(f);
    // 3e9 is above 2147483647, the largest 32-bit signed integer. The step number is 5 although no
    // step came before, and the message takes its time from it: 5 * 0.02 = 0.1.
    b.input(f, "enum_in")[0] = 3e9;
    EXPECT_EQ(error_of([&] { b.step(f, 5); }),
              "m.toml:7: block 'ctl' (fmu): input 3 'enum_in' (Enumeration) is 3000000000 at step 5 (t = 0.1 s), "
              "outside -2147483648 to 2147483647");
}

// Two instances of one FMU hold their own state (each loads its own copy),
// and two runs of the same inputs give the same outputs, bit for bit.
TEST(FmuValues, DeterministicAndInstancesApart) {
    // Draws one number per input element in port order, so equal seeds give equal input sequences.
    // Values stay below 100 and so fit even Int8, whose largest is 127. The result is one row with
    // the elements of all outputs joined in port order.
    const auto run = [](Fmu& f, Buffers& b, std::uint64_t k, std::mt19937_64& random) {
        for (auto& port : b.in)
            for (double& x : port) x = static_cast<double>(random() % 100);  // within every type
        b.step(f, k);
        b.read(f);
        std::vector<double> all;
        for (const auto& port : b.out) all.insert(all.end(), port.begin(), port.end());
        return all;
    };
    // Runs 200 steps on a fresh Fmu and returns the outputs of each. With true, a second instance
    // with another gain is stepped in between, so state shared between the two would change the
    // rows.
    const auto trace = [&](bool beside_another) {
        Harness h;
        Fmu f(origin, h.setup("types3.fmu", {{"gain", 0.3, ""}}));
        std::optional<Fmu> other;
        if (beside_another) other.emplace(Origin{"m.toml:9", "other"}, h.setup("types3.fmu", {{"gain", 9.0, ""}}));
        // The stop time must cover the run: 200 steps of 0.02 s end at 4 s, well within 10.
        f.start(10);
        if (other) other->start(10);
        Buffers b(f);
        std::optional<Buffers> ob;
        if (other) ob.emplace(*other);
        // The second instance draws from a generator of its own. With a shared one its draws would
        // shift the inputs of the first, and the rows would differ for that reason alone.
        std::mt19937_64 random(7), noise(99);
        std::vector<std::vector<double>> rows;
        for (std::uint64_t k = 0; k < 200; ++k) {
            rows.push_back(run(f, b, k, random));
            if (other) run(*other, *ob, k, noise);
        }
        return rows;
    };
    const auto first = trace(false);
    const auto again = trace(false);
    const auto beside = trace(true);
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(std::memcmp(first.data()->data(), again.data()->data(), 0), 0);
    for (std::size_t k = 0; k < first.size(); ++k) {
        // Must be fatal: the memcmp below reads as many bytes from again's row as first's row
        // holds.
        ASSERT_EQ(first[k].size(), again[k].size());
        // Bytes are compared instead of values, so 0.0 and -0.0 count as different and two NaNs of
        // the same bits as equal.
        EXPECT_EQ(std::memcmp(first[k].data(), again[k].data(), first[k].size() * sizeof(double)), 0) << k;
        EXPECT_EQ(std::memcmp(first[k].data(), beside[k].data(), first[k].size() * sizeof(double)), 0) << k;
    }
}

// ---- Parameters ----------------------------------------------------------------

TEST(FmuParameters, SetBeforeInitialisationInBothVersions) {
    Harness h;
    const auto j2 = scratch::file("2.journal"), j3 = scratch::file("3.journal");
    // Numbers may arrive in the other numeric form: the Real gain takes the integer 4, and the
    // Integer offset takes 2.0 because it is whole.
    Fmu f2(origin, h.setup("types2.fmu", {{"gain", std::int64_t{4}, ""}, {"offset", 2.0, ""},
                                           {"journal", j2.string(), ""}, {"log_steps", true, ""}, {"label", "x", ""}}));
    Fmu f3(origin, h.setup("types3.fmu", {{"gain", std::int64_t{4}, ""}, {"coeffs", std::vector<double>{10, 20}, ""},
                                           {"small", std::int64_t{-128}, ""}, {"journal", j3.string(), ""}}));
    f2.start(2);
    f3.start(2);
    Buffers b2(f2), b3(f3);
    b2.input(f2, "real_in")[0] = 1.5;
    b2.input(f2, "int_in")[0] = 1;
    b3.input(f3, "f64_in")[0] = 1.5;
    b2.step(f2, 0);
    b3.step(f3, 0);
    b2.read(f2);
    b3.read(f3);
    // 4 * 1.5 = 6 in both versions, 1 + 2 = 3 for the integer with its offset, and 10 + 20 = 30
    // for the array. Each result depends on a parameter, so one left at its start value would
    // show.
    EXPECT_EQ(b2(f2, "real_out"), 6);
    EXPECT_EQ(b2(f2, "int_out"), 3);
    EXPECT_EQ(b3(f3, "f64_out"), 6);
    EXPECT_EQ(b3(f3, "coeff_sum"), 30);
    // Both FMUs report to the same Harness, but log_steps is set just for f2, and it makes one
    // step.
    ASSERT_EQ(h.warnings.size(), 1u);  // log_steps, with the label
    EXPECT_NE(h.warnings[0].find("step 0 of x at t = 0"), std::string::npos) << h.warnings[0];
    // The experiment is set up from 0 to the stop time.
    EXPECT_EQ(journal(j2).front(), "fmi2SetupExperiment 0 1 2");
    EXPECT_EQ(journal(j3).front(), "fmi3EnterInitializationMode 0 1 2");
}

TEST(FmuParameters, WrongNamesAndTypesAreOneLineEach) {
    // The third field of a parameter is its own place. When it is given, as in the real_out case,
    // it replaces the place of the block at the start of the message. In the offset case, 1 << 40
    // is 1099511627776, far beyond 32 bits.
    const struct {
        const char* fmu;
        Parameter parameter;
        std::string says;
    } cases[] = {
        {"types2.fmu", {"gian", 1.0, ""},
         "m.toml:7: block 'ctl' (fmu): the FMU has no parameter 'gian'; did you mean 'gain'?; its parameters: gain, "
         "offset, fail_at, fail_status, warn_at, log_steps, label, journal"},
        {"types2.fmu", {"real_out", 1.0, "m.toml:9"},
         "m.toml:9: block 'ctl' (fmu): 'real_out' is no parameter but a variable of causality output; its "
         "parameters: gain, offset, fail_at, fail_status, warn_at, log_steps, label, journal"},
        {"types2.fmu", {"half_gain", 1.0, ""},
         "m.toml:7: block 'ctl' (fmu): 'half_gain' is no parameter but a variable of causality calculatedParameter; "
         "its parameters: gain, offset, fail_at, fail_status, warn_at, log_steps, label, journal"},
        {"types2.fmu", {"gain", std::string("2"), ""},
         "m.toml:7: block 'ctl' (fmu): parameter 'gain' is a Real and takes numbers, not a string"},
        {"types2.fmu", {"offset", 2.5, ""},
         "m.toml:7: block 'ctl' (fmu): parameter 'offset' is an Integer and takes whole numbers from -2147483648 to "
         "2147483647, not 2.5"},
        {"types2.fmu", {"offset", std::int64_t{1} << 40, ""},
         "m.toml:7: block 'ctl' (fmu): parameter 'offset' is an Integer and takes whole numbers from -2147483648 to "
         "2147483647, not 1099511627776"},
        {"types2.fmu", {"log_steps", std::int64_t{1}, ""},
         "m.toml:7: block 'ctl' (fmu): parameter 'log_steps' is a Boolean and takes true or false, not a number"},
        {"types2.fmu", {"gain", true, ""},
         "m.toml:7: block 'ctl' (fmu): parameter 'gain' is a Real and takes numbers, not a boolean"},
        {"types2.fmu", {"label", 3.0, ""}, "m.toml:7: block 'ctl' (fmu): parameter 'label' is a String and takes a string"},
        {"types3.fmu", {"small", std::int64_t{300}, ""},
         "m.toml:7: block 'ctl' (fmu): parameter 'small' is an Int8 and takes whole numbers from -128 to 127, not 300"},
        {"types3.fmu", {"coeffs", std::vector<double>{1}, ""},
         "m.toml:7: block 'ctl' (fmu): parameter 'coeffs' is an array of 2 Float64: give a list of 2 numbers, not 1"},
        {"types3.fmu", {"coeffs", 5.0, ""},
         "m.toml:7: block 'ctl' (fmu): parameter 'coeffs' is an array of 2 Float64: give a list of 2 numbers"},
        {"types3.fmu", {"gain", std::vector<double>{1, 2}, ""},
         "m.toml:7: block 'ctl' (fmu): parameter 'gain' is a Float64 and takes numbers, not a list"},
        {"types3.fmu", {"blob_param", 1.0, ""},
         "m.toml:7: block 'ctl' (fmu): parameter 'blob_param' is a Binary, which takes no value from a model (tarn "
         "sets numbers, booleans and strings)"},
        {"types3.fmu", {"n_bytes", std::int64_t{4}, ""},
         "m.toml:7: block 'ctl' (fmu): 'n_bytes' is no parameter but a variable of causality structuralParameter; "
         "its parameters: gain, fail_at, fail_status, warn_at, log_steps, journal, label, small, coeffs, "
         "terminate_at, blob_param"},
    };
    for (const auto& c : cases) {
        Harness h;
        // The constructor itself must throw: start() is not called here, so a bad parameter is
        // reported before any FMI function runs.
        EXPECT_EQ(error_of([&] { Fmu f(origin, h.setup(c.fmu, {c.parameter})); }), c.says);
        EXPECT_TRUE(h.nothing_left()) << c.says;  // checked before anything is unpacked
    }
}

// ---- The lifecycle ---------------------------------------------------------------

struct Versioned {
    const char* fmu;
    const char* prefix;  // fmi2, fmi3
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Versioned. Without it a failing test would print the raw bytes of the two pointers.
void PrintTo(const Versioned& v, std::ostream* out) { *out << v.prefix; }

class FmuLifecycle : public ::testing::TestWithParam<Versioned> {};

TEST_P(FmuLifecycle, TerminateAndFreeOnceWhicheverWayItEnds) {
    const auto [fmu, v] = GetParam();
    // Journal lines begin with the version's prefix, so one test body serves both: fmi2Terminate
    // or fmi3Terminate.
    const std::string t = std::string(v) + "Terminate", fr = std::string(v) + "FreeInstance";
    Harness h;
    // Called again with the same name below, it has to give the same path, so that the checks find
    // the journals written in the blocks.
    const auto file = [](const char* name) { return scratch::file(name); };
    {  // finish(), then the destructor
        // Each Fmu lives in a block of its own, so its destructor has run before the journals are
        // read.
        Fmu f(origin, h.setup(fmu, {{"journal", file("a").string(), ""}}));
        f.start(1);
        Buffers b(f);
        b.step(f, 0);
        f.finish();
        // A second finish(), and the destructor after it, must add no calls; the counts of one
        // below check that.
        f.finish();
        EXPECT_TRUE(f.directory().empty());
    }
    {  // the destructor alone, in the middle of a run
        Fmu f(origin, h.setup(fmu, {{"journal", file("b").string(), ""}}));
        f.start(1);
        EXPECT_TRUE(fs::is_directory(f.directory()));
    }
    {  // never started: nothing to terminate or free
        Fmu f(origin, h.setup(fmu, {{"journal", file("c").string(), ""}}));
    }
    for (const char* name : {"a", "b"}) {
        const auto calls = journal(file(name));
        EXPECT_EQ(count(calls, t), 1u) << name;
        EXPECT_EQ(count(calls, fr), 1u) << name;
        EXPECT_EQ(calls.back(), fr) << name;
    }
    // The fixture writes the file when it journals a call, so a missing file shows that none was
    // made to it.
    EXPECT_FALSE(fs::exists(file("c")));
    EXPECT_TRUE(h.nothing_left());
}

// A step answering error ends the run at that step: one line naming the
// block, the function and the status; the instance is freed, not
// terminated (after an error the standard allows freeing only). After fatal
// nothing more is called.
TEST_P(FmuLifecycle, FailingStepAtStepN) {
    const auto [fmu, v] = GetParam();
    // Values for fail_status: 3 makes the fixture answer Error and 4 makes it answer Fatal.
    for (const std::int64_t status : {3, 4}) {
        Harness h;
        const auto journal_file = scratch::file("journal" + std::to_string(status));
        Fmu f(origin, h.setup(fmu, {{"fail_at", std::int64_t{3}, ""}, {"fail_status", status, ""},
                                    {"journal", journal_file.string(), ""}}));
        f.start(1);
        Buffers b(f);
        // Steps 0 to 2 succeed, and step 3, the fourth call, fails at t = 3 * 0.02 = 0.06.
        for (std::uint64_t k = 0; k < 3; ++k) b.step(f, k);
        const std::string name = status == 3 ? "Error" : "Fatal";
        EXPECT_EQ(error_of([&] { b.step(f, 3); }),
                  "m.toml:7: block 'ctl' (fmu): " + std::string(v) + "DoStep answered " + v + name +
                      " at step 3 (t = 0.06 s)");
        // The failure has already ended the instance, so this step is refused without reaching the
        // FMU. That is why the journal holds four DoStep lines and not five.
        EXPECT_EQ(error_of([&] { b.step(f, 4); }), "m.toml:7: block 'ctl' (fmu): the FMU is not running");
        // The one warning is the FMU's own log message; the failed status is thrown and does not
        // appear here a second time.
        ASSERT_EQ(h.warnings.size(), 1u);
        EXPECT_EQ(h.warnings[0], "m.toml:7: block 'ctl' (fmu): message from the FMU (" + std::string(v) + name +
                                     ", category 'logStatusError'): 'step 3 fails'");
        f.finish();
        const auto calls = journal(journal_file);
        EXPECT_EQ(count(calls, std::string(v) + "DoStep"), 4u);
        EXPECT_EQ(count(calls, std::string(v) + "Terminate"), 0u);
        EXPECT_EQ(count(calls, std::string(v) + "FreeInstance"), status == 3 ? 1u : 0u);
        EXPECT_TRUE(h.nothing_left());
    }
}

TEST_P(FmuLifecycle, WarningStatusIsAWarningLineAndTheRunGoesOn) {
    const auto [fmu, v] = GetParam();
    Harness h;
    Fmu f(origin, h.setup(fmu, {{"warn_at", std::int64_t{2}, ""}}));
    f.start(1);
    Buffers b(f);
    for (std::uint64_t k = 0; k < 5; ++k) b.step(f, k);
    b.read(f);
    // The step that answered Warning counts as made, so its outputs are used like those of the
    // others.
    EXPECT_EQ(b(f, "steps"), 5);
    EXPECT_EQ(h.warnings, std::vector<std::string>{"m.toml:7: block 'ctl' (fmu): " + std::string(v) +
                                                   "DoStep answered " + v + "Warning at step 2 (t = 0.04 s)"});
}

// Each message one line, control characters escaped; after max_warnings,
// one line says more are left out and finish() how many.
TEST_P(FmuLifecycle, MessagesAreSanitisedLinesAndCapped) {
    const auto [fmu, v] = GetParam();
    Harness h;
    // The hex escape ends before z, which is no hex digit, so the label is three characters: a,
    // the control character 1 and z.
    Fmu f(origin, h.setup(fmu, {{"log_steps", true, ""}, {"label", "a\x01z", ""}}));
    f.start(10);
    Buffers b(f);
    for (std::uint64_t k = 0; k < 150; ++k) b.step(f, k);
    f.finish();
    // 150 steps log 150 messages. The first 100 are kept at indices 0 to 99, index 100 holds the
    // notice that more are left out, and finish() adds index 101 with the remaining 50.
    ASSERT_EQ(h.warnings.size(), tarn::fmu::max_warnings + 2);
    const std::string percent = std::string(v) == "fmi2" ? "%" : "";  // FMI 2.0's message is a format
    EXPECT_EQ(h.warnings[1], "m.toml:7: block 'ctl' (fmu): message from the FMU (" + std::string(v) +
                                 "OK, category 'logStep'): 'step 1 of a\\x01z at t = 0.02\\n\\x1B[31mred" + percent + "'");
    EXPECT_EQ(h.warnings[100], "m.toml:7: block 'ctl' (fmu): more warnings of this block are left out");
    EXPECT_EQ(h.warnings[101], "m.toml:7: block 'ctl' (fmu): 50 more warnings were left out");
    // The cast matters where char is signed: a byte of a UTF-8 character would otherwise be
    // negative and pass for a control character.
    for (const auto& line : h.warnings)
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
}

// The step whose end would lie past the stop time is not made.
TEST_P(FmuLifecycle, NoStepPastTheStopTime) {
    const auto [fmu, v] = GetParam();
    Harness h;
    const auto journal_file = scratch::file("journal");
    Fmu f(origin, h.setup(fmu, {{"journal", journal_file.string(), ""}}));
    f.start(0.1);  // steps 0 to 5
    Buffers b(f);
    // Step 4 ends at 5 * 0.02 = 0.1, exactly the stop time, and is made. Step 5 would end at 0.12,
    // so it returns without an error and without a call, leaving five DoStep lines.
    for (std::uint64_t k = 0; k <= 5; ++k) b.step(f, k);
    b.read(f);
    EXPECT_EQ(b(f, "time_out"), 0.1);
    f.finish();
    EXPECT_EQ(count(journal(journal_file), std::string(v) + "DoStep"), 5u);
}

// Resources are found through a URI (2.0) or a path (3.0) whatever the
// directory's name holds.
TEST_P(FmuLifecycle, ResourcesUnderAnOddlyNamedDirectory) {
    const auto [fmu, v] = GetParam();
    Harness h;
    // Set before setup() is called, which copies the path. In a URI the space must be encoded, the
    // percent sign too, or %20 would be read back as a space, and a bare # would start a fragment.
    // The u8 literal keeps the last letter independent of the platform's narrow encoding.
    h.temporary = scratch::dir() / fs::path(u8"with space%20#and ü");
    fs::create_directories(h.temporary);
    Fmu f(origin, h.setup(fmu));
    f.start(1);
    Buffers b(f);
    b.read(f);
    // v is a const char*, so it is made a std::string first; == on the pointer would compare
    // addresses. The two fixtures carry different numbers in their resources.
    EXPECT_EQ(b(f, "resource"), std::string(v) == "fmi2" ? 42 : 43);
    // Only this platform's binaries and the resources are there.
    EXPECT_TRUE(fs::exists(f.directory() / "resources" / "value.txt"));
    EXPECT_TRUE(fs::exists(f.directory() / "modelDescription.xml"));
}

// The last argument names the instances by prefix, so a test ends in /fmi2 or /fmi3 instead of an
// index. Such names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, FmuLifecycle,
                         ::testing::Values(Versioned{"types2.fmu", "fmi2"}, Versioned{"types3.fmu", "fmi3"}),
                         [](const ::testing::TestParamInfo<Versioned>& p) { return std::string(p.param.prefix); });

TEST(FmuLifecycle3, AnFmuAskingToEndTheSimulationIsTerminated) {
    Harness h;
    const auto journal_file = scratch::file("journal");
    Fmu f(origin, h.setup("types3.fmu", {{"terminate_at", std::int64_t{4}, ""}, {"journal", journal_file.string(), ""}}));
    f.start(1);
    Buffers b(f);
    for (std::uint64_t k = 0; k < 4; ++k) b.step(f, k);
    EXPECT_EQ(error_of([&] { b.step(f, 4); }),
              "m.toml:7: block 'ctl' (fmu): fmi3DoStep asked to end the simulation at step 4 (t = 0.08 s)");
    f.finish();
    const auto calls = journal(journal_file);
    // Unlike after an Error status, Terminate is still called here: the FMU asked for the end and
    // has not failed.
    EXPECT_EQ(count(calls, "fmi3Terminate"), 1u);
    EXPECT_EQ(count(calls, "fmi3FreeInstance"), 1u);
}

// ---- Broken FMUs -------------------------------------------------------------

TEST(FmuLoading, BrokenFmusAreOneLineEachAndLeaveNothing) {
    const std::string p = "m.toml:7: block 'ctl' (fmu): FMU ";
    // The whole message is compared, so the parts that depend on the platform are built from bin2,
    // bin3 and suffix. Faults in the description also name its line, as in modelDescription.xml:2.
    const struct {
        const char* fmu;
        std::string says;
    } cases[] = {
        {"nothere.fmu", p + "'nothere.fmu': there is no such file"},
        {"notzip.fmu", p + "'notzip.fmu': it is not a zip file"},
        {"truncated.fmu", p + "'truncated.fmu': it is a damaged zip file: it starts as one, but its directory at "
                              "the end is missing"},
        {"nodescription.fmu", p + "'nodescription.fmu': it has no modelDescription.xml: it is no FMU"},
        {"nocs2.fmu", p + "'nocs2.fmu': modelDescription.xml:2: the FMU has no co-simulation interface (it offers "
                          "model exchange only)"},
        {"nocs3.fmu", p + "'nocs3.fmu': modelDescription.xml:2: the FMU has no co-simulation interface (it offers "
                          "model exchange only)"},
        {"version1.fmu", p + "'version1.fmu': modelDescription.xml:2: FMI version '1.0' is not supported: tarn runs "
                             "FMI 2.0 and 3.0 co-simulation FMUs"},
        {"wrongplatform2.fmu", p + "'wrongplatform2.fmu': no binary for this platform: there is no " + bin2 +
                                   "fixture2" + suffix + " (it has binaries for 'darwin64')"},
        {"wrongplatform3.fmu", p + "'wrongplatform3.fmu': no binary for this platform: there is no " + bin3 +
                                   "fixture3" + suffix + " (it has binaries for 'aarch64-darwin')"},
        {"missing2.fmu", p + "'missing2.fmu': its binary " + bin2 + "fixture2_nostep" + suffix +
                             " has no function fmi2DoStep"},
        {"missing3.fmu", p + "'missing3.fmu': its binary " + bin3 + "fixture3_nostep" + suffix +
                             " has no function fmi3DoStep"},
        {"dotdot.fmu", p + "'dotdot.fmu': entry '../escaped-dotdot.txt' is refused, nothing is unpacked: it climbs "
                           "out of the directory with '..'"},
        {"backslash.fmu", p + "'backslash.fmu': entry '..\\escaped-backslash.txt' is refused, nothing is unpacked: "
                              "it climbs out of the directory with '..'"},
        {"symlink.fmu", p + "'symlink.fmu': entry 'resources/link' is refused, nothing is unpacked: it is a "
                            "symbolic link"},
    };
    // Must exist before the loop, because is_empty throws for a missing directory.
    fs::create_directories(escaped);
    for (const auto& c : cases) {
        Harness h;
        EXPECT_EQ(error_of([&] { Fmu f(origin, h.setup(c.fmu)); }), c.says);
        // Checked for each case, because the FMUs are refused for different reasons, from a
        // missing file to a binary that lacks one function, and each way out has to leave the
        // directory empty.
        EXPECT_TRUE(h.nothing_left()) << c.fmu;
        EXPECT_TRUE(fs::is_empty(escaped)) << c.fmu;
    }
}

// An absolute entry names a place in the build tree; bytes overwritten in
// the middle of a zip fail the unpacking of the entry they hit.
TEST(FmuLoading, AbsoluteEntryAndDamagedData) {
    fs::create_directories(escaped);
    Harness h;
    const std::string absolute = error_of([&] { Fmu f(origin, h.setup("absolute.fmu")); });
    // generic_string() gives forward slashes on Windows as well, the form in which the entry's
    // name appears in the message.
    EXPECT_EQ(absolute, "m.toml:7: block 'ctl' (fmu): FMU 'absolute.fmu': entry '" + (escaped / "absolute.txt").generic_string() +
                            "' is refused, nothing is unpacked: it is an absolute path");
    const std::string corrupt = error_of([&] { Fmu f(origin, h.setup("corrupt.fmu")); });
    // Just the start and the entry's name are compared for this file; the reason that follows is
    // left open.
    EXPECT_TRUE(corrupt.starts_with("m.toml:7: block 'ctl' (fmu): FMU 'corrupt.fmu': ")) << corrupt;
    EXPECT_NE(corrupt.find("cannot read entry '" + bin2 + "fixture2" + suffix + "'"), std::string::npos) << corrupt;
    EXPECT_TRUE(h.nothing_left());
    EXPECT_TRUE(fs::is_empty(escaped));
}

// ---- The example's ECU -------------------------------------------------------

TEST(FmuExample, EcuAnswersEachRequestWithCounterAndChecksum) {
    Harness h;
    tarn::fmu::Setup s = h.setup("ecu.fmu");
    // This FMU does not lie in the fixtures' directory, so the path from setup() is replaced,
    // while the shown name stays ecu.fmu.
    s.file = TARN_TEST_ECU_FMU;
    Fmu ecu(origin, s);
    const auto& d = ecu.description();
    // The order matters beyond this check: frame() below writes the first four inputs by position.
    EXPECT_EQ(names(d, d.inputs), (std::vector<std::string>{"rx_status", "rx_id", "rx_type", "rx_length", "rx_data"}));
    EXPECT_EQ(names(d, d.outputs), (std::vector<std::string>{"tx_id", "tx_type", "tx_length", "tx_data", "answered"}));
    ecu.start(1);
    Buffers b(ecu);
    b.read(ecu);
    // Read before any step, so these are the values after initialisation: the answer's identifier
    // is already set, and a length of 0 marks that there is no answer yet.
    EXPECT_EQ(b(ecu, "tx_id"), 0x7E8);
    EXPECT_EQ(b(ecu, "tx_length"), 0);
    // Fills all five inputs for the next step. The data must hold as many values as rx_data is
    // wide, or set() fails the test and leaves the old bytes in place.
    const auto frame = [&](double status, double id, const std::vector<double>& data) {
        b.in[0][0] = status;
        b.in[1][0] = id;
        b.in[2][0] = 0;
        b.in[3][0] = 8;
        b.set(ecu, "rx_data", data);
    };
    frame(1, 0, {0, 0, 0, 0, 0, 0, 0, 0});  // nothing read
    b.step(ecu, 0);
    frame(0, 0x7E0, {0x22, 0xF1, 0x90, 3, 4, 5, 6, 7});  // a request
    b.step(ecu, 1);
    b.read(ecu);
    // The expected answer: the counter 1, then the request's first byte plus 0x40 (0x22 becomes
    // 0x62), then request bytes 1 to 5 moved up by one place. The last 0 only fills the place of
    // the checksum and is not compared.
    const std::vector<double> first{1, 0x62, 0xF1, 0x90, 3, 4, 5, 0};
    double sum = 0;
    for (int i = 0; i < 7; ++i) sum += first[static_cast<std::size_t>(i)];
    // The seven bytes sum to 1 + 98 + 241 + 144 + 3 + 4 + 5 = 496, which is 240 modulo 256, so the
    // checksum is 255 - 240 = 15.
    EXPECT_EQ(b.output(ecu, "tx_data")[7], 255 - std::fmod(sum, 256));
    EXPECT_EQ(std::vector<double>(b.output(ecu, "tx_data").begin(), b.output(ecu, "tx_data").begin() + 7),
              std::vector<double>(first.begin(), first.begin() + 7));
    EXPECT_EQ(b(ecu, "tx_length"), 8);
    EXPECT_EQ(b(ecu, "answered"), 1);
    frame(0, 0x123, {9, 9, 9, 9, 9, 9, 9, 9});  // another identifier: no answer
    b.step(ecu, 2);
    // A status of 0x20 still delivers a frame, unlike the 1 of the first step, so this request has
    // to be answered too.
    frame(0x20, 0x7E0, {0x10, 1, 2, 3, 4, 5, 6, 7});  // a request with more pending
    b.step(ecu, 3);
    b.read(ecu);
    // Two answers from four steps: the step with nothing read and the one with the other
    // identifier leave the count alone. The counter in byte 0 is 2 as well, and 0x10 + 0x40 gives
    // 0x50.
    EXPECT_EQ(b(ecu, "answered"), 2);
    EXPECT_EQ(b.output(ecu, "tx_data")[0], 2);
    EXPECT_EQ(b.output(ecu, "tx_data")[1], 0x50);
    // Bytes 0 to 6 and the checksum always sum to 255, modulo 256.
    double all = 0;
    // The sum takes in the checksum. For the first answer that would be 496 + 15 = 511, which is
    // 255 modulo 256.
    for (const double x : b.output(ecu, "tx_data")) all += x;
    EXPECT_EQ(std::fmod(all, 256), 255);
}

}  // namespace
