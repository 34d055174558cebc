// The CAN adapter library's interface as the vendor's library offers it and
// every deliverable binds it: its six operations and their ordinals, the
// 16-byte message record, the status and type words, the channel handles and
// identifier limits. The blocks call the library through these declarations
// only, and every adapter library tarn builds (the virtual bus, SocketCAN)
// implements them; what tarn's own libraries share beyond them is in
// tarn/can_rules.h. Nothing here depends on the host or on any one library.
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
    std::uint8_t type;        // message type bits (below)
    std::uint8_t length;      // number of valid data bytes
    std::uint8_t data[8];     // data bytes 0 to 7
    std::uint8_t trailing[2]; // no meaning of the blocks' own
};

// The status word every operation answers with: a set of the bits below.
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

// ---- Status words ------------------------------------------------------------
// The bits of a status word. Which operation answers which is each library's
// contract (the stand-in's in tarn/can_adapter.h); the words themselves are
// shared, so a model reads them the same over any of tarn's libraries.
inline constexpr CanStatus CAN_OK = 0x00000000;
inline constexpr CanStatus CAN_RX_EMPTY = 0x00000001;
inline constexpr CanStatus CAN_OVERRUN = 0x00000002;
inline constexpr CanStatus CAN_RX_PENDING = 0x00000020;
inline constexpr CanStatus CAN_ILLEGAL_CHANNEL = 0x00000100;
inline constexpr CanStatus CAN_NOT_INITIALISED = 0x00000200;
inline constexpr CanStatus CAN_ALREADY_INITIALISED = 0x00000400;
inline constexpr CanStatus CAN_BAD_PARAMETER = 0x00000800;
inline constexpr CanStatus CAN_BAD_TYPE = 0x00001000;
inline constexpr CanStatus CAN_BAD_ID = 0x00002000;
inline constexpr CanStatus CAN_BAD_LENGTH = 0x00004000;
inline constexpr CanStatus CAN_BAD_FILTER = 0x00008000;
inline constexpr CanStatus CAN_BUS_WARNING = 0x00010000;
inline constexpr CanStatus CAN_BUS_PASSIVE = 0x00020000;
inline constexpr CanStatus CAN_BUS_OFF = 0x00040000;
inline constexpr CanStatus CAN_TX_NO_ACK = 0x00080000;
inline constexpr CanStatus CAN_TX_FULL = 0x00100000;
inline constexpr CanStatus CAN_NO_INTERFACE = 0x00200000;
inline constexpr CanStatus CAN_INTERFACE_DOWN = 0x00400000;
inline constexpr CanStatus CAN_BITRATE_MISMATCH = 0x00800000;

// ---- Message type bits -------------------------------------------------------
// 0 is an 11-bit data frame, 1 an 11-bit remote request, 2 a 29-bit data
// frame, 3 a 29-bit remote request. A status message (bit 7) reports the
// bus, never a frame of it.
inline constexpr std::uint8_t CAN_TYPE_REMOTE = 0x01;
inline constexpr std::uint8_t CAN_TYPE_EXTENDED = 0x02;
inline constexpr std::uint8_t CAN_TYPE_STATUS = 0x80;

// ---- Channels and identifiers ------------------------------------------------
// Handles 81 to 88 name the eight channels.
inline constexpr std::int32_t CAN_FIRST_CHANNEL = 81;
inline constexpr std::int32_t CAN_CHANNELS = 8;
inline constexpr std::uint32_t CAN_MAX_STANDARD_ID = 0x7FF;       // 11-bit
inline constexpr std::uint32_t CAN_MAX_EXTENDED_ID = 0x1FFFFFFF;  // 29-bit

namespace tarn {

// Every status bit, its name and what it says, in bit order: the one list the
// host, its reports and the documentation name status words from.
struct CanStatusWord {
    CanStatus bit;
    std::string_view name;
    std::string_view meaning;
};

inline constexpr CanStatusWord can_status_words[] = {
    {CAN_RX_EMPTY, "CAN_RX_EMPTY", "nothing queued to read"},
    {CAN_OVERRUN, "CAN_OVERRUN", "the receive queue lost frames"},
    {CAN_RX_PENDING, "CAN_RX_PENDING", "more frames are queued"},
    {CAN_ILLEGAL_CHANNEL, "CAN_ILLEGAL_CHANNEL", "no channel has this handle"},
    {CAN_NOT_INITIALISED, "CAN_NOT_INITIALISED", "the channel is not initialised"},
    {CAN_ALREADY_INITIALISED, "CAN_ALREADY_INITIALISED", "the channel was initialised before"},
    {CAN_BAD_PARAMETER, "CAN_BAD_PARAMETER", "an argument is out of range"},
    {CAN_BAD_TYPE, "CAN_BAD_TYPE", "the message type is not allowed"},
    {CAN_BAD_ID, "CAN_BAD_ID", "the identifier is out of range"},
    {CAN_BAD_LENGTH, "CAN_BAD_LENGTH", "the length is above 8"},
    {CAN_BAD_FILTER, "CAN_BAD_FILTER", "the filter is not allowed"},
    {CAN_BUS_WARNING, "CAN_BUS_WARNING", "the error counter reached the warning limit"},
    {CAN_BUS_PASSIVE, "CAN_BUS_PASSIVE", "the controller is error passive"},
    {CAN_BUS_OFF, "CAN_BUS_OFF", "the controller is off the bus"},
    {CAN_TX_NO_ACK, "CAN_TX_NO_ACK", "a frame sent was not acknowledged"},
    {CAN_TX_FULL, "CAN_TX_FULL", "the transmit queue is full"},
    {CAN_NO_INTERFACE, "CAN_NO_INTERFACE", "the channel has no usable interface"},
    {CAN_INTERFACE_DOWN, "CAN_INTERFACE_DOWN", "the channel's interface is down"},
    {CAN_BITRATE_MISMATCH, "CAN_BITRATE_MISMATCH", "the interface runs at another bit rate"},
};

// The channel's index from 0, or -1 for a handle that names no channel.
constexpr int can_channel_index(std::int32_t handle) {
    return handle >= CAN_FIRST_CHANNEL && handle < CAN_FIRST_CHANNEL + CAN_CHANNELS ? handle - CAN_FIRST_CHANNEL : -1;
}

// The largest identifier of an 11-bit or a 29-bit frame.
constexpr std::uint32_t can_max_id(bool extended) { return extended ? CAN_MAX_EXTENDED_ID : CAN_MAX_STANDARD_ID; }

// The operations and their ordinals, from the one list of them.
struct CanOperation {
    int ordinal;
    std::string_view name;
};

inline constexpr CanOperation can_operations[] = {
#define TARN_CAN_OPERATION(ordinal, name) {ordinal, #name},
#include "tarn/can_operations.inc"
#undef TARN_CAN_OPERATION
};

// The ordinal of an operation by its exported name; 0 for an unknown name.
constexpr int can_ordinal(std::string_view name) {
    for (const auto& op : can_operations)
        if (op.name == name) return op.ordinal;
    return 0;
}

}  // namespace tarn
