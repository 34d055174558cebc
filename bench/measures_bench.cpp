// The model library's speed measures, each beside the plain code it stands
// in for (measure/<what> beside plain/<what>), so that none is kept or
// removed unmeasured: the trace's number form beside std::to_chars, the
// name index beside std::unordered_map, the status word's run beside a tally
// counted at every step, and the description's text buffer beside the
// stream's own operators. The step data's arena shows in model/every block/N
// (its cost per block as N grows), as no plain stand-in lays out a model.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "name_index.h"
#include "status_run.h"
#include "tarn_sim/summary.h"
#include "tarn_sim/trace_number.h"
#include "text_buffer.h"

namespace {

namespace sim = tarn::sim;

// What a trace's columns hold: status words, identifiers, lengths, data
// bytes, channels, a counter, and now and then a fraction.
std::vector<double> signal_values() {
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i) {
        const double choices[] = {0, 1024, 2147483650.0, 291, 8, static_cast<double>(i % 256), 81, i * 1.0,
                                  i * 0.25};
        values.push_back(choices[static_cast<std::size_t>(i) % std::size(choices)]);
    }
    return values;
}

void trace_number(benchmark::State& state) {
    const auto values = signal_values();
    char text[32];
    for (auto _ : state)
        for (const double v : values) benchmark::DoNotOptimize(sim::format_number(text, v));
    state.counters["items"] = static_cast<double>(values.size());
}

void trace_number_plain(benchmark::State& state) {
    const auto values = signal_values();
    char text[32];
    for (auto _ : state)
        for (const double v : values) {
            if (std::isnan(v)) benchmark::DoNotOptimize(text[0] = 'n');
            else benchmark::DoNotOptimize(std::to_chars(text, text + sizeof text, v).ptr);
        }
    state.counters["items"] = static_cast<double>(values.size());
}

// Block names as a model of many blocks has them.
std::vector<std::string> block_names(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("b" + std::to_string(i));
    return names;
}

// Every name added once and found once, as a model is read and wired.
void name_index(benchmark::State& state) {
    const auto names = block_names(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        sim::NameIndex index(names.size(), [&](std::size_t i) -> std::string_view { return names[i]; });
        for (std::size_t i = 0; i < names.size(); ++i) benchmark::DoNotOptimize(index.add(i));
        for (const auto& n : names) benchmark::DoNotOptimize(index.find(n));
    }
    state.counters["items"] = static_cast<double>(names.size());
}

void name_index_plain(benchmark::State& state) {
    const auto names = block_names(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::unordered_map<std::string_view, std::size_t> index;
        index.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) benchmark::DoNotOptimize(index.try_emplace(names[i], i));
        for (const auto& n : names) benchmark::DoNotOptimize(index.find(n));
    }
    state.counters["items"] = static_cast<double>(names.size());
}

// A status word counted at every step, holding for 100 steps at a time.
constexpr std::int64_t status_steps = 10000;

double word_at(std::int64_t k) { return (k / 100) % 2 == 0 ? 0.0 : 1024.0; }

void status_run(benchmark::State& state) {
    double output = 0;
    for (auto _ : state) {
        sim::StatusWordTally tally;
        sim::StatusRun run;
        run.start(&output);
        for (std::int64_t k = 0; k < status_steps; ++k) {
            output = word_at(k);
            benchmark::ClobberMemory();
            run.count(k, &tally);
        }
        run.end(status_steps, tally);
        benchmark::DoNotOptimize(tally);
    }
    state.counters["items"] = static_cast<double>(status_steps);
}

void status_run_plain(benchmark::State& state) {
    double output = 0;
    for (auto _ : state) {
        sim::StatusWordTally tally;
        for (std::int64_t k = 0; k < status_steps; ++k) {
            output = word_at(k);
            benchmark::ClobberMemory();
            tally.count(output);
        }
        benchmark::DoNotOptimize(tally);
    }
    state.counters["items"] = static_cast<double>(status_steps);
}

// Discards what it is given, as standard output into /dev/null would.
class Discard : public std::streambuf {
protected:
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// A description's lines for each of many blocks, as tarnsim check writes
// them, to either writer.
constexpr int described_blocks = 1000;

template <class Out>
void describe_blocks(Out& out) {
    const std::string name = "b123";
    for (int i = 0; i < described_blocks; ++i)
        out << i + 1 << ". " << name << " (tarn_send, line " << 40 + i << "): tarn_send.mexa64\n"
            << "   input " << 0 << ": width " << 1 << ", direct feedthrough, from ch81\n"
            << "   sample time " << 0.02 << " s, offset " << 0.0 << " s\n";
}

void text_buffer(benchmark::State& state) {
    Discard discard;
    std::ostream out(&discard);
    for (auto _ : state) {
        sim::TextBuffer text(out);
        describe_blocks(text);
        text.write();
    }
    state.counters["items"] = described_blocks;
}

void text_buffer_plain(benchmark::State& state) {
    Discard discard;
    std::ostream out(&discard);
    for (auto _ : state) {
        describe_blocks(out);
        out.flush();
    }
    state.counters["items"] = described_blocks;
}

}  // namespace

BENCHMARK(trace_number)->Name("measure/trace number");
BENCHMARK(trace_number_plain)->Name("plain/trace number");
BENCHMARK(name_index)->Name("measure/name index")->Arg(10000);
BENCHMARK(name_index_plain)->Name("plain/name index")->Arg(10000);
BENCHMARK(status_run)->Name("measure/status words");
BENCHMARK(status_run_plain)->Name("plain/status words");
BENCHMARK(text_buffer)->Name("measure/description");
BENCHMARK(text_buffer_plain)->Name("plain/description");
