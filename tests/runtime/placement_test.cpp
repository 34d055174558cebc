// A block's step data moved to memory the host lays out: its record, signal
// pointers and buffers go together, and nothing of the block is lost.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"
#include "tarn/can.h"

namespace {

// tarn_send has five input ports, one of them 8 wide, and answers by its
// channel: an illegal one, then one not initialised.
TEST(Placement, KeepsEveryConnectionAndOutputAndLeavesNothingBehind) {
    auto send = harness::Block::with_inputs("tarn_send", {99, 0x123, 0, 8, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}});
    tarn::sim::Block& b = *send.block;
    send.step();
    ASSERT_EQ(send.out(0), CAN_ILLEGAL_CHANNEL);

    std::vector<std::vector<const double*>> inputs;
    for (int p = 0; p < 5; ++p) inputs.emplace_back(b.input(p).begin(), b.input(p).end());

    const std::size_t bytes = b.step_bytes();
    auto first = std::make_unique<std::byte[]>(bytes);
    auto second = std::make_unique<std::byte[]>(bytes);
    EXPECT_EQ(b.place(first.get()), first.get() + bytes);
    EXPECT_EQ(b.place(second.get()), second.get() + bytes);
    std::memset(first.get(), 0xFF, bytes);  // what it left is not read again

    const auto inside = [&](const void* p) {
        const auto* at = static_cast<const std::byte*>(p);
        return at >= second.get() && at < second.get() + bytes;
    };
    EXPECT_TRUE(inside(b.output(0).data()));
    EXPECT_EQ(send.out(0), CAN_ILLEGAL_CHANNEL);
    for (int p = 0; p < 5; ++p) {
        EXPECT_TRUE(inside(b.input(p).data())) << p;
        EXPECT_EQ(std::vector<const double*>(b.input(p).begin(), b.input(p).end()), inputs[static_cast<std::size_t>(p)])
            << p;
    }

    send.set(0, 81);
    send.step();
    EXPECT_EQ(send.out(0), CAN_NOT_INITIALISED);
    b.outputs_call()();
    EXPECT_FALSE(b.outputs_call().raised);
    EXPECT_EQ(send.out(0), CAN_NOT_INITIALISED);
}

}  // namespace
