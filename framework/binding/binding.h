// The binding to the CAN adapter library: its six operations, the 16-byte
// message record and the operations' ordinals. Every block reaches the library
// through these declarations only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(_WIN32)
#define TARN_CAN_CALL __cdecl
#else
#define TARN_CAN_CALL
#endif

extern "C" {

// The message record, exchanged by address. Little-endian on every target.
// For the write operation the caller fills offsets 0 to 13, all eight data
// bytes whatever the length; for the read operation the library fills it.
struct CanMessage {
    std::uint32_t id;         // identifier
    std::uint8_t type;        // message type bits (the library's meaning)
    std::uint8_t length;      // number of valid data bytes
    std::uint8_t data[8];     // data bytes 0 to 7
    std::uint8_t trailing[2]; // no meaning of the blocks' own
};

// The status word every operation answers with: a bit set whose meaning is
// the library's.
using CanStatus = std::uint32_t;

// Ordinal 1: initialise a channel.
CanStatus TARN_CAN_CALL can_initialise(std::int32_t channel, std::int32_t arg1, std::int32_t arg2, std::int32_t arg3,
                                       std::uint16_t arg4);
// Ordinal 3: reset a channel.
CanStatus TARN_CAN_CALL can_reset(std::int32_t channel);
// Ordinal 4: the channel's status.
CanStatus TARN_CAN_CALL can_status(std::int32_t channel);
// Ordinal 5: read one message into *message; the third argument is optional
// (the blocks pass null).
CanStatus TARN_CAN_CALL can_read(std::int32_t channel, CanMessage* message, void* timestamp);
// Ordinal 6: write the message *message.
CanStatus TARN_CAN_CALL can_write(std::int32_t channel, const CanMessage* message);
// Ordinal 7: set the channel's message filter.
CanStatus TARN_CAN_CALL can_filter(std::int32_t channel, std::int32_t first, std::int32_t second,
                                   std::int32_t third);
}

static_assert(sizeof(CanMessage) == 16);
static_assert(offsetof(CanMessage, id) == 0);
static_assert(offsetof(CanMessage, type) == 4);
static_assert(offsetof(CanMessage, length) == 5);
static_assert(offsetof(CanMessage, data) == 6);
static_assert(offsetof(CanMessage, trailing) == 14);

namespace tarn {

struct CanOperation {
    int ordinal;
    std::string_view name;
};

inline constexpr CanOperation can_operations[] = {
#define TARN_CAN_OPERATION(ordinal, name) {ordinal, #name},
#include "operations.inc"
#undef TARN_CAN_OPERATION
};

// The ordinal of an operation by its exported name; 0 for an unknown name.
constexpr int can_ordinal(std::string_view name) {
    for (const auto& op : can_operations)
        if (op.name == name) return op.ordinal;
    return 0;
}

}  // namespace tarn
