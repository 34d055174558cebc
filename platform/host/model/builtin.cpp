// The built-in block types. Adding one is a class with its step and a line in
// the table at the end.
#include "tarn_sim/builtin.h"

#include <algorithm>
#include <array>

#include "bus_blocks.h"
#include "fmu_block.h"

namespace tarn::sim {

std::vector<std::string> BuiltinBlock::output_names() const {
    std::vector<std::string> names;
    for (const PortDeclaration& d : port_declarations().outputs) names.push_back(d.name);
    return names;
}

namespace {

int width_of(const std::vector<double>& v) { return static_cast<int>(v.size()); }

void copy_to(std::span<double> out, const std::vector<double>& values) {
    std::copy(values.begin(), values.end(), out.begin());
}

// constant: `value` at every step.
class Constant final : public BuiltinBlock {
public:
    explicit Constant(std::vector<double> value) : value_(std::move(value)) {}
    std::vector<int> output_widths() const override { return {width_of(value_)}; }
    std::vector<std::string> output_names() const override { return {"value"}; }
    void step(std::int64_t, std::span<const std::span<double>> out) override { copy_to(out[0], value_); }
    bool output_fixed() const override { return true; }

private:
    std::vector<double> value_;
};

// sequence: values[k] at step k; after the last value it holds the last.
class Sequence final : public BuiltinBlock {
public:
    explicit Sequence(std::vector<std::vector<double>> values) : values_(std::move(values)) {}
    std::vector<int> output_widths() const override { return {width_of(values_.front())}; }
    std::vector<std::string> output_names() const override { return {"value"}; }
    void step(std::int64_t k, std::span<const std::span<double>> out) override {
        const auto last = static_cast<std::int64_t>(values_.size()) - 1;
        copy_to(out[0], values_[static_cast<std::size_t>(std::min(k, last))]);
    }

private:
    std::vector<std::vector<double>> values_;
};

// counter: start + k * increment, element by element; a width-1 start or
// increment goes with every element of the other. An element whose
// increment is zero (of either sign) holds what step 0 made of it, for
// start + k * 0 is the same for every k; the later steps compute only the
// others, as a counter mostly has one element that counts. What it saves:
// bench/, "model/loopback" (its data counter, one element of eight).
class Counter final : public BuiltinBlock {
public:
    Counter(std::vector<double> start, std::vector<double> increment)
        : start_(std::move(start)), increment_(std::move(increment)) {
        const std::size_t width = std::max(start_.size(), increment_.size());
        start_.resize(width, start_.front());
        increment_.resize(width, increment_.front());
        for (std::size_t i = 0; i < width; ++i)
            if (increment_[i] != 0.0) moving_.push_back({i, start_[i], increment_[i]});
    }
    std::vector<int> output_widths() const override { return {width_of(start_)}; }
    std::vector<std::string> output_names() const override { return {"count"}; }
    void step(std::int64_t k, std::span<const std::span<double>> out) override {
        const auto steps = static_cast<double>(k);
        double* const values = out[0].data();
        if (k == 0)
            for (std::size_t i = 0; i < start_.size(); ++i) values[i] = start_[i] + steps * increment_[i];
        else
            for (const Moving& m : moving_) values[m.element] = m.start + steps * m.increment;
    }

private:
    struct Moving {
        std::size_t element;
        double start;
        double increment;
    };
    std::vector<double> start_;
    std::vector<double> increment_;
    std::vector<Moving> moving_;
};

constexpr std::array<std::string_view, 1> constant_keys{"value"};
constexpr std::array<std::string_view, 1> sequence_keys{"values"};
constexpr std::array<std::string_view, 2> counter_keys{"start", "increment"};

std::unique_ptr<BuiltinBlock> make_constant(const Parameters& p) {
    return std::make_unique<Constant>(p.signal("value"));
}

std::unique_ptr<BuiltinBlock> make_sequence(const Parameters& p) {
    return std::make_unique<Sequence>(p.signals("values"));
}

std::unique_ptr<BuiltinBlock> make_counter(const Parameters& p) {
    auto start = p.signal("start", {0.0});
    auto increment = p.signal("increment", {1.0});
    if (start.size() != 1 && increment.size() != 1 && start.size() != increment.size())
        p.fail("increment", "'start' has width " + std::to_string(start.size()) + " and 'increment' width " +
                                std::to_string(increment.size()) + "; give them one width, or one of them width 1");
    return std::make_unique<Counter>(std::move(start), std::move(increment));
}

const BuiltinType table[] = {
    {"constant", constant_keys, make_constant},
    {"sequence", sequence_keys, make_sequence},
    {"counter", counter_keys, make_counter},
    {"replay", replay_keys, make_replay},
    {"fmu", fmu_keys, make_fmu},
};

}  // namespace

std::span<const BuiltinType> builtin_types() { return table; }

const BuiltinType* find_builtin(std::string_view name) {
    for (const auto& t : table)
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace tarn::sim
