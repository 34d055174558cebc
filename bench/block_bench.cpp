// One block step through its deliverable and the host runtime, beside the
// floor: the same library operation called directly with ready arguments.
// "block/<name>" and "floor/<name>" pair up in the summary.
#include <benchmark/benchmark.h>

#include "harness.h"
#include "tarn/atoms.h"
#include "tarn/can_adapter.h"

namespace {

constexpr std::int32_t sender = 81;
constexpr std::int32_t receiver = 82;

// Both channels initialised, every filter open, queues empty, no atom.
void fresh_bus() {
    tarn_can_reset_all();
    while (const ATOM a = GlobalFindAtomA("LegacyCAN_USB_Client")) GlobalDeleteAtom(a);
    can_initialise(sender, 500, 1, 0, 0);
    can_initialise(receiver, 500, 1, 0, 0);
}

// A block whose first step must answer `expected`: the bench measures the
// state it claims to. That step is bounds checked; the timed ones are not.
bool check(benchmark::State& state, harness::Block& b, double expected) {
    b.step();
    if (b.out(0) == expected) return true;
    state.SkipWithError(("unexpected status word " + std::to_string(b.out(0))).c_str());
    return false;
}

// The block's step as a model's step loop makes it: its ready mdlOutputs call.
tarn::sim::OutputsCall& step_of(harness::Block& b) { return b.block->outputs_call(); }

constexpr CanMessage frame{0x123, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}};

// ---- tarn_open: the channel is initialised, so every step answers
// "already initialised", after looking up the atom, which is absent.

void block_open(benchmark::State& state) {
    fresh_bus();
    auto b = harness::Block::with_inputs("tarn_open", {sender, 500, 1});
    if (!check(state, b, CAN_ALREADY_INITIALISED)) return;
    auto& step = step_of(b);
    for (auto _ : state) step();
}

// The block's own work is the atom lookup and the library call.
void floor_open(benchmark::State& state) {
    fresh_bus();
    for (auto _ : state) {
        if (const ATOM a = GlobalFindAtomA("LegacyCAN_USB_Client")) GlobalDeleteAtom(a);
        benchmark::DoNotOptimize(can_initialise(sender, 500, 1, 0, 0));
    }
}

void floor_open_call_only(benchmark::State& state) {
    fresh_bus();
    for (auto _ : state) benchmark::DoNotOptimize(can_initialise(sender, 500, 1, 0, 0));
}

// ---- tarn_fetch on an empty queue: the read answers "empty", the message
// outputs hold.

void block_fetch_empty(benchmark::State& state) {
    fresh_bus();
    auto b = harness::Block::with_inputs("tarn_fetch", {receiver});
    if (!check(state, b, CAN_RX_EMPTY)) return;
    auto& step = step_of(b);
    for (auto _ : state) step();
}

void floor_fetch_empty(benchmark::State& state) {
    fresh_bus();
    CanMessage m{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(can_read(receiver, &m, nullptr));
        benchmark::ClobberMemory();
    }
}

// ---- A frame crossing the bus: one side through its block, the other by a
// direct call, in both the block's and the floor's loop.

void block_fetch_frame(benchmark::State& state) {
    fresh_bus();
    auto b = harness::Block::with_inputs("tarn_fetch", {receiver});
    can_write(sender, &frame);
    if (!check(state, b, CAN_OK)) return;
    auto& step = step_of(b);
    for (auto _ : state) {
        benchmark::DoNotOptimize(can_write(sender, &frame));
        step();
    }
}

void floor_fetch_frame(benchmark::State& state) {
    fresh_bus();
    CanMessage m{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(can_write(sender, &frame));
        benchmark::DoNotOptimize(can_read(receiver, &m, nullptr));
        benchmark::ClobberMemory();
    }
}

void block_send_frame(benchmark::State& state) {
    fresh_bus();
    auto b = harness::Block::with_inputs("tarn_send",
                                         {sender, 0x123, 0, 8, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}});
    if (!check(state, b, CAN_OK)) return;
    CanMessage m{};
    can_read(receiver, &m, nullptr);
    auto& step = step_of(b);
    for (auto _ : state) {
        step();
        benchmark::DoNotOptimize(can_read(receiver, &m, nullptr));
        benchmark::ClobberMemory();
    }
}

void floor_send_frame(benchmark::State& state) { floor_fetch_frame(state); }

// ---- The channel commands, each on an initialised channel.

void block_probe(benchmark::State& state) {
    fresh_bus();
    auto b = harness::Block::with_inputs("tarn_probe", {receiver});
    if (!check(state, b, CAN_OK)) return;
    auto& step = step_of(b);
    for (auto _ : state) step();
}

void floor_probe(benchmark::State& state) {
    fresh_bus();
    for (auto _ : state) benchmark::DoNotOptimize(can_status(receiver));
}

void block_accept(benchmark::State& state) {
    fresh_bus();
    auto b = harness::Block::with_inputs("tarn_accept", {receiver, 0, 0x7FF, 0});
    if (!check(state, b, CAN_OK)) return;
    auto& step = step_of(b);
    for (auto _ : state) step();
}

void floor_accept(benchmark::State& state) {
    fresh_bus();
    for (auto _ : state) benchmark::DoNotOptimize(can_filter(receiver, 0, 0x7FF, 0));
}

void block_clear(benchmark::State& state) {
    fresh_bus();
    auto b = harness::Block::with_inputs("tarn_clear", {receiver});
    if (!check(state, b, CAN_OK)) return;
    auto& step = step_of(b);
    for (auto _ : state) step();
}

void floor_clear(benchmark::State& state) {
    fresh_bus();
    for (auto _ : state) benchmark::DoNotOptimize(can_reset(receiver));
}

}  // namespace

BENCHMARK(block_open)->Name("block/tarn_open");
BENCHMARK(floor_open)->Name("floor/tarn_open");
BENCHMARK(floor_open_call_only)->Name("floor/tarn_open, library call only");
BENCHMARK(block_fetch_empty)->Name("block/tarn_fetch, queue empty");
BENCHMARK(floor_fetch_empty)->Name("floor/tarn_fetch, queue empty");
BENCHMARK(block_fetch_frame)->Name("block/tarn_fetch, one frame written and read");
BENCHMARK(floor_fetch_frame)->Name("floor/tarn_fetch, one frame written and read");
BENCHMARK(block_send_frame)->Name("block/tarn_send, one frame written and read");
BENCHMARK(floor_send_frame)->Name("floor/tarn_send, one frame written and read");
BENCHMARK(block_probe)->Name("block/tarn_probe");
BENCHMARK(floor_probe)->Name("floor/tarn_probe");
BENCHMARK(block_accept)->Name("block/tarn_accept");
BENCHMARK(floor_accept)->Name("floor/tarn_accept");
BENCHMARK(block_clear)->Name("block/tarn_clear");
BENCHMARK(floor_clear)->Name("floor/tarn_clear");
