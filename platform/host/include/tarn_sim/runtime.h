// The stand-in host runtime: loads deliverables, owns each block's record and
// signal buffers, and calls the four block methods in the host's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_sim/error.h"
#include "tarn_sim/record.h"

namespace tarn::sim {

// The file extension of a deliverable on this platform.
#if defined(_WIN32)
inline constexpr std::string_view mex_extension = ".mexw64";
#else
inline constexpr std::string_view mex_extension = ".mexa64";
#endif

// A block's mdlOutputs made ready to call: the method its deliverable
// registered and the block's record, made once, so that a step is one direct
// call. `raised` is set when the block raises a host error.
struct OutputsCall {
    using Method = void (*)(SimStruct*, int_T);
    Method method = nullptr;
    SimStruct* record = nullptr;
    bool raised = false;

    void operator()() const { method(record, 0); }
};

// A loaded deliverable. Loading binds all its imports at once, checks its API
// version and finds its entry; one deliverable serves any number of blocks.
class Deliverable {
public:
    // Throws Error naming the block, the file and the reason (the loader's text
    // for a missing library or operation).
    static std::shared_ptr<const Deliverable> load(const std::filesystem::path& file, std::string block_name);

    const std::string& name() const { return name_; }
    const std::filesystem::path& file() const { return file_; }
    void call(tarn_sim_method method, SimStruct* record, int tid = 0) const;

    Deliverable(const Deliverable&) = delete;
    Deliverable& operator=(const Deliverable&) = delete;
    ~Deliverable();

private:
    Deliverable() = default;
    struct Library;
    std::unique_ptr<Library> library_;
    std::string name_;
    std::filesystem::path file_;
    using Entry = void (*)(int, mxArray**, int, const mxArray**);
    Entry entry_ = nullptr;
};

// What the host lets a block declare. A count above a limit is refused.
struct HostLimits {
    int max_input_ports = 64;
    int max_output_ports = 64;
    int max_port_width = 4096;
};

struct BlockSettings {
    int dialog_parameters = 0;  // how many the model gives the block
    HostLimits limits;
    // Keep Declarations::calls: for tests and tools that look at what a block
    // declared, not for a host running a model, where a model of many blocks
    // would keep a dozen texts for each.
    bool log_calls = false;
};

// Everything a block declared in mdlInitializeSizes and
// mdlInitializeSampleTimes. Unset values stay empty.
struct Declarations {
    std::optional<int> expected_parameters;
    std::optional<int> input_ports;
    std::vector<int> input_widths;  // 0 where no width was set
    std::vector<bool> input_feedthrough;
    std::optional<int> output_ports;
    std::vector<int> output_widths;
    std::optional<int> sample_times;
    std::optional<std::uint32_t> options;
    std::optional<double> sample_time;
    std::optional<double> offset_time;
    // Every host operation in call order, as "ssSetNumInputPorts(3) -> 1",
    // unless the block's settings ask for none.
    std::vector<std::string> calls;

    // Ports, widths, sample-time count and options all declared.
    bool complete() const;
};

// Guard elements, placed after every buffer the host hands a block when it
// checks bounds: a pattern no block writes by accident. For signals a
// signalling NaN with a payload of its own, which no arithmetic makes; for
// signal pointers an address that is no address (not canonical on x86-64).
namespace guard {
inline constexpr int elements = 4;  // after each buffer
inline constexpr std::uint64_t signal_bits = 0x7FF4'7A72'6E61'7467;
inline constexpr std::uintptr_t pointer_bits = static_cast<std::uintptr_t>(0xA5A5'A5A5'A5A5'A5A5);
void fill(double* after, int count);
void fill(const double** after, int count);
// Whether the count elements from `after` on still hold the pattern.
bool intact(const double* after, int count);
bool intact(const double* const* after, int count);
}  // namespace guard

// One block of a model: its record, its declarations and its buffers.
//
// The data a step touches (its ready mdlOutputs call, the record, the input
// signal pointers and the output buffers) lies together in one piece of
// memory: the block's own once its sizes are declared, or a place the host
// gives it with place(), so a host can lay out a whole model's steps in one
// allocation.
class Block {
public:
    Block(std::string instance_name, std::shared_ptr<const Deliverable> deliverable, BlockSettings settings = {});
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();

    const std::string& instance_name() const { return instance_name_; }
    const Deliverable& deliverable() const { return *deliverable_; }

    // mdlInitializeSizes. Throws Error when the block raised a host error (a
    // name mismatch among others) or broke a host rule. When the declarations
    // are complete the buffers are made: outputs 0, inputs grounded to 0.
    void initialize_sizes();
    // mdlInitializeSampleTimes; needs complete declarations.
    void initialize_sample_times();
    const Declarations& declarations() const { return declared_; }

    // Wires input element (port, element) to a value the host owns.
    void connect(int port, int element, const double* source);
    std::span<double> output(int port);
    std::span<const double> output(int port) const;
    // The signal pointers of an input port, as the block reads them.
    std::span<const double* const> input(int port) const;

    // The bytes the step data takes with `guards` guard elements after each
    // input's signal pointers and each output buffer. Needs complete
    // declarations. Of them: the record with its tables and signal pointers,
    // and the output buffers; the rest is the ready call.
    std::size_t step_bytes(int guards = 0) const;
    std::size_t record_bytes(int guards = 0) const;
    std::size_t output_bytes(int guards = 0) const;
    // Moves the step data to `at` (8-byte aligned, step_bytes(guards) long,
    // kept by the caller while the block lives), keeping every connection and
    // output value; answers the end. Guards are filled with their pattern.
    std::byte* place(std::byte* at, int guards = 0);
    // The same in three places apart, each 8-byte aligned and as long as the
    // bytes above say: the ready call, the record, the output buffers (for a
    // host that keeps what the block writes apart from what it only reads).
    struct Places {
        std::byte* call;
        std::byte* record;
        std::byte* outputs;
    };
    void place(const Places& at, int guards);
    // The ready mdlOutputs call, valid until the next place(); a raised error
    // is taken by outputs_failed().
    OutputsCall& outputs_call() { return *outputs_call_; }
    // After outputs_call() raised an error: throws it as outputs() would.
    [[noreturn]] void outputs_failed();
    // With guards placed: the first guard a call overwrote, as "past output
    // port 1 (width 1)" or "past the signal pointers of input port 0 (width
    // 1)"; empty when every guard holds.
    std::string overrun() const;

    void outputs(int tid = 0);  // mdlOutputs
    void terminate();           // mdlTerminate

    // How a fault's line names the block: "block 'x' (type)", after `where`
    // (the model's file and line) once the host has said it.
    void locate(const std::string& where);
    const char* name_in_faults() const { return name_in_faults_.c_str(); }

private:
    struct Host;
    void call(tarn_sim_method method, int tid = 0);
    bool output_guard_intact(int port) const;  // the guards after output port `port` hold
    [[noreturn]] void fail(std::string message);
    void make_buffers();

    std::string instance_name_;
    std::shared_ptr<const Deliverable> deliverable_;
    std::string name_in_faults_;
    BlockSettings settings_;
    SimStruct setup_record_{};  // the record until the step data is placed
    SimStruct* record_ = &setup_record_;
    OutputsCall* outputs_call_ = nullptr;
    int guards_ = 0;
    std::unique_ptr<std::byte[]> own_data_;  // the step data unless placed elsewhere
    Declarations declared_;
    std::string error_;
    bool sized_ = false;  // mdlInitializeSizes called
    bool ready_ = false;
};

}  // namespace tarn::sim
