// The stand-in host runtime: loads deliverables, owns each block's record and
// signal buffers, and calls the four block methods in the host's order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_sim/record.h"

namespace tarn::sim {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file extension of a deliverable on this platform.
#if defined(_WIN32)
inline constexpr std::string_view mex_extension = ".mexw64";
#else
inline constexpr std::string_view mex_extension = ".mexa64";
#endif

inline constexpr double base_period = 0.02;

// Simulated time of step k of a run that starts at 0: k times the period,
// never an accumulated sum.
constexpr double step_time(std::int64_t k, double period = base_period) { return static_cast<double>(k) * period; }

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
    bool default_inheritance = false;
    // Every host operation in call order, as "ssSetNumInputPorts(3) -> 1".
    std::vector<std::string> calls;

    // Ports, widths, sample-time count and options all declared.
    bool complete() const;
};

// One block of a model: its record, its declarations and its buffers.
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

    void outputs(int tid = 0);  // mdlOutputs
    void terminate();           // mdlTerminate

private:
    struct Host;
    void call(tarn_sim_method method, int tid = 0);
    void fail(std::string message);
    void make_buffers();

    std::string instance_name_;
    std::shared_ptr<const Deliverable> deliverable_;
    BlockSettings settings_;
    SimStruct record_{};
    Declarations declared_;
    std::string error_;
    bool ready_ = false;
    std::vector<std::vector<const double*>> input_elements_;
    std::vector<const double* const*> input_ports_;
    std::vector<std::vector<double>> output_buffers_;
    std::vector<double*> output_ports_;
};

}  // namespace tarn::sim
