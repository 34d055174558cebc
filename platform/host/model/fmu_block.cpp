// The fmu block type: the model's keys read when the model is parsed, the
// FMU library (tarn/fmu.h) behind the block from the model's being made
// ready to the run's end. Every message of the library becomes a ModelError
// at the model's line it is about, or a warning line. A build without the
// FMU library reads the keys all the same and refuses the block when the
// model is made ready.
#include "fmu_block.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarn/quote.h"
#include "tarn/step_time.h"
#include "tarn_sim/model.h"
#if TARN_FMU_BLOCKS
#include "tarn/fmu.h"
#endif

namespace tarn::sim {

namespace {

// What the model says of the block.
struct FmuKeys {
    std::string model_file;  // as the model's messages name it
    std::string block;
    int line = 0;       // of its [[block]] header
    int file_line = 0;  // of its file key
    std::filesystem::path file;  // as it is opened: the model's directory, then `file`
    std::string shown_file;      // `file` as written
    std::vector<Parameters::Named> parameters;

    std::string title() const { return "block " + text::quote(block) + " (fmu)"; }
    [[noreturn]] void fail(int at, const std::string& detail) const {
        throw ModelError(model_file, at, title() + ": " + detail);
    }
    // "model.toml:12", as a ModelError shows the file.
    std::string where(int at) const {
        return text::one_line(text::shorten(model_file, text::max_shown_path)) + ":" + std::to_string(at);
    }
};

#if TARN_FMU_BLOCKS

class FmuBlock final : public BuiltinBlock {
public:
    explicit FmuBlock(FmuKeys keys) : keys_(std::move(keys)) {}

    void prepare() override {
        fmu::Setup setup;
        setup.file = keys_.file;
        setup.shown_file = keys_.shown_file;
        for (const auto& p : keys_.parameters)
            setup.parameters.push_back({p.name, std::visit([](const auto& v) { return fmu::Value(v); }, p.value),
                                        keys_.where(p.line)});
        setup.warn = [this](const std::string& line) { warn(line); };
        try {
            fmu_.emplace(fmu::Origin{keys_.where(keys_.line), keys_.block}, std::move(setup));
        } catch (const fmu::Error& e) {
            // At the parameter's line when it is about one, else at `file`.
            int at = keys_.file_line;
            for (const auto& p : keys_.parameters)
                if (e.where() == keys_.where(p.line) && e.where() != keys_.where(keys_.line)) at = p.line;
            keys_.fail(at, e.detail());
        }
        const fmu::Description& d = fmu_->description();
        for (std::size_t p = 0; p < d.inputs.size(); ++p) input_widths_.push_back(static_cast<int>(fmu_->input_width(p)));
        for (std::size_t p = 0; p < d.outputs.size(); ++p)
            output_widths_.push_back(static_cast<int>(fmu_->output_width(p)));
        outputs_.assign(d.outputs.size(), nullptr);
    }

    std::vector<int> output_widths() const override { return output_widths_; }
    std::vector<int> input_widths() const override { return input_widths_; }
    bool has_update() const override { return true; }
    std::vector<std::filesystem::path> files() const override { return {keys_.file}; }

    std::string source() const override {
        const fmu::Description& d = fmu_->description();
        return "FMU " + keys_.file.string() + " (FMI " + d.fmi_version + " co-simulation, model " +
               text::quote(d.model_name) + ")";
    }

    PortDeclarations port_declarations() const override {
        const fmu::Description& d = fmu_->description();
        const auto declared = [&](std::size_t i) {
            const fmu::Variable& v = d.variables[i];
            return PortDeclaration{v.name, std::string(fmu::type_name(d.version, v.type)), v.unit, v.description,
                                   std::string(fmu::causality_name(v.causality))};
        };
        PortDeclarations out;
        for (const std::size_t i : d.inputs) out.inputs.push_back(declared(i));
        for (const std::size_t i : d.outputs) out.outputs.push_back(declared(i));
        for (const std::size_t i : d.unconnected) out.unconnected.push_back(declared(i));
        return out;
    }

    // Set up from time 0 to the time of the run's last step: the step from
    // there would end past it, and its outputs would belong to no step.
    void start(std::int64_t steps) override {
        if (steps <= 0) return;
        try {
            fmu_->start(step_time(steps - 1));
        } catch (const fmu::Error& e) {
            keys_.fail(keys_.line, e.detail() + ", as the run starts");
        }
    }

    void step(std::int64_t, std::span<const std::span<double>> out) override {
        for (std::size_t p = 0; p < outputs_.size(); ++p) outputs_[p] = out[p].data();
        fmu_->write_outputs(outputs_);
    }

    void update(std::int64_t k, std::span<const double* const> inputs) override {
        try {
            fmu_->step(static_cast<std::uint64_t>(k), inputs);
        } catch (const fmu::Error& e) {
            keys_.fail(keys_.line, e.detail());
        }
    }

    void terminate() override {
        if (!fmu_) return;
        try {
            fmu_->finish();
        } catch (const fmu::Error& e) {
            keys_.fail(keys_.line, e.detail() + ", as the run ends");
        }
    }

private:
    FmuKeys keys_;
    std::optional<fmu::Fmu> fmu_;
    std::vector<int> input_widths_, output_widths_;
    std::vector<double*> outputs_;  // this step's output buffers, for the library
};

#else

// Without the FMU library: the keys are read, and the block is refused when
// the model is made ready.
class FmuBlock final : public BuiltinBlock {
public:
    explicit FmuBlock(FmuKeys keys) : keys_(std::move(keys)) {}
    void prepare() override {
        keys_.fail(keys_.line,
                   "this tarnsim was built without FMU blocks: building them needs libzip and pugixml (Debian: "
                   "libzip-dev libpugixml-dev)");
    }
    std::vector<int> output_widths() const override { return {}; }
    void step(std::int64_t, std::span<const std::span<double>>) override {}

private:
    FmuKeys keys_;
};

#endif

}  // namespace

std::unique_ptr<BuiltinBlock> make_fmu(const Parameters& p) {
    FmuKeys keys;
    keys.model_file = p.file();
    keys.block = p.block();
    keys.line = p.block_line();
    keys.file_line = p.line("file");
    keys.shown_file = p.text("file");
    if (keys.shown_file.empty()) p.fail("file", "'file' needs the FMU's file name");
    if (keys.shown_file.size() > text::max_shown_path)
        p.fail("file", "'file' is longer than " + std::to_string(text::max_shown_path) + " bytes: " +
                           text::quote(keys.shown_file));
    keys.file = p.model_directory() / keys.shown_file;
    keys.parameters = p.named_values("parameters");
    return std::make_unique<FmuBlock>(std::move(keys));
}

}  // namespace tarn::sim
