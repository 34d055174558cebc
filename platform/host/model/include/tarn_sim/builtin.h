// Built-in block types: blocks the host itself provides, beside the
// deliverables. A built-in type is one entry of the table in builtin.cpp: its
// name, the keys it takes besides name, type, inputs and log, and a function
// that makes the block from those keys when the model is parsed.
//
// Like every block a built-in block runs at its place in the sorted order at
// every step and writes its output buffers in place. A block that acts on the
// bus (replay) also runs ahead of every block of each step, once the adapter
// library has the step's time. Most have no input ports; a block with an
// update phase (an FMU block) has: it reads them in that phase alone, once
// every block of the step has written its outputs, so none of them is a
// direct-feedthrough input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarn::buslog {
class BusExtras;
}

namespace tarn::sim {

// A built-in block's keys as the model gives them. Every reader throws
// ModelError at the key's line when the key is missing (and has no fallback)
// or holds the wrong kind of value.
class Parameters {
public:
    struct Table;  // the model's table for this block
    Parameters(const Table& table, const std::string& file, const std::string& block, int line,
               const std::filesystem::path& model_directory);

    const std::string& block() const { return block_; }
    // The line of its [[block]] header.
    int block_line() const { return line_; }
    // Where the model file is: relative file names in a model start there.
    const std::filesystem::path& model_directory() const { return directory_; }

    bool has(std::string_view key) const;
    // A number; integers must be exact as doubles. nan, inf and -inf pass.
    double number(std::string_view key) const;
    double number(std::string_view key, double fallback) const;
    // A signal: a number (width 1) or a non-empty array of numbers.
    std::vector<double> signal(std::string_view key) const;
    std::vector<double> signal(std::string_view key, std::vector<double> fallback) const;
    // A non-empty array of signals of one width: numbers, or arrays of numbers.
    std::vector<std::vector<double>> signals(std::string_view key) const;
    // A string.
    std::string text(std::string_view key) const;
    // A table of values by name, `key = { name = value, ... }`, in the order
    // written; a table within it names its values with dots ("a.b"). Each
    // value is a boolean, a whole number, a number, a string or an array of
    // numbers. An absent key gives none.
    struct Named {
        using Value = std::variant<bool, std::int64_t, double, std::string, std::vector<double>>;
        std::string name;
        Value value;
        int line = 0;
    };
    std::vector<Named> named_values(std::string_view key) const;
    // The key's line; the block's line when the key is absent.
    int line(std::string_view key) const;
    // The model file, as its messages name it.
    const std::string& file() const { return file_; }

    // Throws ModelError at the key's line (the block's line when the key is
    // absent), the message prefixed with the block's name.
    [[noreturn]] void fail(std::string_view key, const std::string& message) const;

private:
    const Table& table_;
    const std::string& file_;
    const std::string& block_;
    int line_;
    const std::filesystem::path& directory_;
};

// The widest signal a built-in block may output.
inline constexpr std::size_t max_builtin_width = 4096;

// A port or another variable as a block declares it beyond its width: the
// name of what it carries and, where the block knows them, its type, unit
// and description (an FMU block's are its variables').
struct PortDeclaration {
    std::string name;
    std::string type;
    std::string unit;
    std::string description;
    std::string causality;  // of a variable that is no port: "input", "output"
};
struct PortDeclarations {
    std::vector<PortDeclaration> inputs;   // by port; empty when the block names none
    std::vector<PortDeclaration> outputs;  // by port; empty when the block names none
    std::vector<PortDeclaration> unconnected;  // what it has that is no port
};

class BuiltinBlock {
public:
    virtual ~BuiltinBlock() = default;
    // The width of each output port; fixed once the block is prepared.
    virtual std::vector<int> output_widths() const = 0;
    // The name of each output port, as `tarnsim check`, the trace's report
    // and its page show it (tarn_sim/ports.h); by default the names of the
    // ports the block declares (an FMU's variables), none for a block that
    // declares none.
    virtual std::vector<std::string> output_names() const;
    // Writes the outputs of step k. Must not allocate.
    virtual void step(std::int64_t k, std::span<const std::span<double>> outputs) = 0;
    // Called once when the run ends, after the last step (and when a model
    // made ready never runs). May throw ModelError.
    virtual void terminate() {}
    // Whether the outputs are the same at every step: the host then calls
    // step at step 0 only, at the block's place in the sorted order, and the
    // buffers hold what it wrote for the rest of the run.
    virtual bool output_fixed() const { return false; }

    // Called once when the model is made ready to run, before any step: reads
    // and checks what the block needs besides its keys, such as a file.
    // Throws Error, and the host names the block, or ModelError, which names
    // its own place in the model.
    virtual void prepare() {}
    // The files the block reads, for the host to keep its outputs off them.
    virtual std::vector<std::filesystem::path> files() const { return {}; }
    // Whether the block acts on the bus through the stand-in adapter
    // library's extras; such a block's before_blocks runs at every step.
    virtual bool uses_bus() const { return false; }
    // Runs ahead of every block of step k. bus is null when the adapter
    // library in place lacks the extras. Must not allocate.
    virtual void before_blocks(std::int64_t /*k*/, const buslog::BusExtras* /*bus*/) {}

    // What `tarnsim check` says the block is made from.
    virtual std::string source() const { return "built-in"; }
    // Its ports' names and meanings, known once it is prepared.
    virtual PortDeclarations port_declarations() const { return {}; }

    // A block with an update phase (an FMU block). Its inputs' widths, fixed
    // once it is prepared; none of them is direct feedthrough.
    virtual bool has_update() const { return false; }
    virtual std::vector<int> input_widths() const { return {}; }
    // Called once before the first step of a run of `steps` steps (none for
    // a run of none).
    virtual void start(std::int64_t /*steps*/) {}
    // After every block of step k has written its outputs: takes its inputs
    // of step k, one pointer per port to its first element, and goes on to
    // step k + 1. Must not allocate. A failure is thrown as ModelError, its
    // message naming the block and the step.
    virtual void update(std::int64_t /*k*/, std::span<const double* const> /*inputs*/) {}

    // The warnings given since the last call, for the host to report; the
    // host takes them after prepare and after terminate.
    std::vector<std::string> take_warnings() { return std::exchange(warnings_, {}); }

protected:
    // A line for the user, without a prefix, such as "replay 'r': 3 frames of
    // x.log lie before its start and are not played".
    void warn(std::string message) { warnings_.push_back(std::move(message)); }

private:
    std::vector<std::string> warnings_;
};

struct BuiltinType {
    std::string_view name;
    std::span<const std::string_view> keys;  // its own keys
    std::unique_ptr<BuiltinBlock> (*make)(const Parameters& parameters);
};

// The table, and one entry of it by name (null when there is none).
std::span<const BuiltinType> builtin_types();
const BuiltinType* find_builtin(std::string_view name);

}  // namespace tarn::sim
