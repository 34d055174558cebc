// Functional Mock-up Units (FMI 2.0 and 3.0, co-simulation) as blocks of a
// model: an FMU's file unpacked into a directory of its own, its description
// read into a table of variables, its binary for this platform loaded through
// the system seam, and one instance run at 0.02 s per step.
//
//   tarn::fmu::Fmu ecu({"model.toml:12", "ecu"}, {.file = "ecu.fmu", .parameters = ..., .warn = ...});
//   ecu.description().inputs ...        // the ports, for checking the wiring
//   ecu.start(stop_time);               // instantiate, parameters, experiment, initialise
//   for (k = 0; ...) {
//       ecu.write_outputs(outputs);     // the outputs of t_k
//       ...                             // every other block of step k
//       ecu.step(k, inputs);            // inputs of step k, then t_k -> t_k + 0.02 s
//   }
//   ecu.finish();                       // terminate and free (the destructor does it too)
//
// Every message is one line that starts with the caller's place and the
// block, "model.toml:12: block 'ecu' (fmu): ...". Errors are thrown as Error;
// warnings go to Setup::warn. Nothing is allocated per step on tarn's side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn/step_time.h"

namespace tarn::fmu {

// ---- What the caller names ------------------------------------------------

// Where a block stands in the model ("model.toml:12") and its name: the start
// of every message about it.
struct Origin {
    std::string where;
    std::string block;
    // "model.toml:12: block 'ecu' (fmu): "
    std::string prefix() const;
};

// A message about one block, one line: what() is the whole line, detail()
// the part after Origin::prefix(), where() the place it starts with (the
// block's, or a parameter's own).
class Error : public std::runtime_error {
public:
    Error(const Origin& origin, const std::string& detail);
    const std::string& detail() const { return detail_; }
    const std::string& where() const { return where_; }

private:
    std::string detail_;
    std::string where_;
};

// ---- The description ------------------------------------------------------

enum class Version { fmi2, fmi3 };

// A variable's type. FMI 2.0 has Real (float64), Integer (int32), Boolean,
// String and Enumeration (an int32); FMI 3.0 all of them, its enumerations
// being int64.
enum class Type : std::uint8_t {
    float32, float64, int8, uint8, int16, uint16, int32, uint32, int64, uint64,
    boolean, enumeration, string, binary, clock,
};
enum class Causality : std::uint8_t {
    parameter, calculated_parameter, structural_parameter, input, output, local, independent,
};
enum class Variability : std::uint8_t { constant, fixed, tunable, discrete, continuous };

// The names the description writes: "Real" or "Float64", "input", "tunable".
std::string_view type_name(Version version, Type type);
std::string_view causality_name(Causality causality);
std::string_view variability_name(Variability variability);

// Whether variables of the type are ports: numbers and booleans are; string,
// binary and clock variables are not.
bool is_port_type(Type type);

struct Variable {
    std::string name;
    std::uint32_t value_reference = 0;
    Type type = Type::float64;
    Causality causality = Causality::local;
    Variability variability = Variability::continuous;
    std::optional<std::string> start;  // as written; an array's elements apart by spaces
    std::string unit;                  // its own or its declared type's; empty when none
    std::string description;
    std::vector<std::uint64_t> dimensions;  // an FMI 3.0 array's sizes; empty for a scalar
    std::size_t width = 1;                  // elements: the product of the dimensions
    std::size_t line = 0;                   // in modelDescription.xml
};

struct Description {
    Version version = Version::fmi2;
    std::string fmi_version;       // as written: "2.0", "3.0"
    std::string model_name;
    std::string model_identifier;  // the co-simulation interface's: the binary's name
    std::string token;             // guid (2.0) or instantiationToken (3.0)
    std::vector<Variable> variables;  // in description order
    // Indices into variables, in description order:
    std::vector<std::size_t> inputs;       // the input ports
    std::vector<std::size_t> outputs;      // the output ports
    std::vector<std::size_t> unconnected;  // inputs and outputs that are no ports (string, binary, clock)
    std::vector<std::size_t> parameters;   // what a model may set: causality parameter, fixed or tunable

    // The variable of that name; null when there is none.
    const Variable* find(std::string_view name) const;
};

// A fault in modelDescription.xml, at its line (0 when the file as a whole).
class DescriptionError : public std::runtime_error {
public:
    DescriptionError(std::size_t line, const std::string& message);
    std::size_t line() const { return line_; }

private:
    std::size_t line_;
};

// Reads modelDescription.xml. Throws DescriptionError.
Description parse_description(std::string_view xml);

// ---- Running one ------------------------------------------------------------

// A parameter's value as the model gives it: a boolean, an integer, a number,
// a string, or a list of numbers for an FMI 3.0 array.
using Value = std::variant<bool, std::int64_t, double, std::string, std::vector<double>>;

struct Parameter {
    std::string name;
    Value value;
    std::string where;  // its own place in the model for messages ("model.toml:14"); empty: the block's
};

struct Setup {
    std::filesystem::path file;   // the FMU, as the program opens it
    std::string shown_file;       // as messages name it; empty: file
    std::filesystem::path temporary_parent;  // where its directory is made; empty: the system's temporary directory
    std::vector<Parameter> parameters;       // start values by variable name
    bool debug_logging = false;              // the FMU's loggingOn
    std::function<void(const std::string& line)> warn;  // each warning line; none: dropped
};

// The most warning lines one instance gives; then one line says that more
// are left out, and finish() how many.
inline constexpr std::size_t max_warnings = 100;

// The communication step: one step of a model (tarn/step_time.h).
inline constexpr double step_size = tarn::step_seconds;

class Fmu {
public:
    // Unpacks, reads the description, checks the parameters against it,
    // loads the binary and finds its functions. Throws Error.
    Fmu(Origin origin, Setup setup);
    // finish() if it has not run; never throws.
    ~Fmu();
    Fmu(const Fmu&) = delete;
    Fmu& operator=(const Fmu&) = delete;

    const Origin& origin() const;
    const Description& description() const;
    // The directory it is unpacked in, removed when the Fmu goes.
    const std::filesystem::path& directory() const;
    // The width of each input and output port, in port order.
    std::size_t input_width(std::size_t port) const;
    std::size_t output_width(std::size_t port) const;

    // Instantiates, sets the parameters, sets up the experiment from 0 to
    // stop_time, initialises and gets the outputs of time 0. Throws Error.
    void start(double stop_time);
    // Writes the outputs of the current time (after initialisation, then
    // after each step) into one buffer per output port, each of its width.
    void write_outputs(std::span<double* const> outputs) const;
    // Sets the inputs of step k (one buffer per input port, each of its
    // width) and steps from t_k = k * 0.02 s to t_k + 0.02 s, then gets the
    // outputs. A step that would end past the stop time is not made: its
    // outputs would never be seen. Throws Error when a value is out of its
    // type's range or a call answers error or fatal; the instance is then
    // given up (freed at finish()).
    void step(std::uint64_t k, std::span<const double* const> inputs);
    // Terminates (when it was initialised and has not failed) and frees the
    // instance, exactly once. Throws Error when terminating answers error
    // or fatal; the instance is freed all the same.
    void finish();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The directory of binaries/ that holds this platform's binary, by version:
// "linux64" or "win64" for FMI 2.0, "x86_64-linux" or "x86_64-windows" for
// 3.0; empty where tarn runs no FMU.
std::string_view platform_directory(Version version);

}  // namespace tarn::fmu
