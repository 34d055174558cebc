// What every adapter library of tarn's does alike beyond the adapter
// interface (tarn/can.h), so that a model runs the same over the stand-in and
// over SocketCAN: the bit rates the initialise operation takes, the write
// operation's refusals, the filter operation's arguments and what a filter
// passes, and how an error frame reads as a status record. A vendor's library
// keeps rules of its own; the blocks rely on none of these.
#pragma once

#include <cstdint>

#include "tarn/can.h"

// ---- Error frames ------------------------------------------------------------
// A library that reports an error frame (an error on the bus, or its
// controller's state changing) gives it as a status record: type
// CAN_TYPE_STATUS, the identifier holding the error class bits and the data
// bytes the details, both as Linux's linux/can/error.h defines them, so that
// they read the same from every library and in candump's notation.
namespace tarn::can_error {
inline constexpr std::uint32_t flag = 0x20000000;        // candump's mark of an error frame on the identifier
inline constexpr std::uint32_t class_mask = 0x1FFFFFFF;  // the class bits below it
inline constexpr std::uint8_t length = 8;                // data bytes of an error frame
// Class bits.
inline constexpr std::uint32_t tx_timeout = 0x001;        // a frame sent timed out in the driver
inline constexpr std::uint32_t lost_arbitration = 0x002;  // data[0]: the bit where it was lost, 0 unknown
inline constexpr std::uint32_t controller = 0x004;        // the controller's state: data[1]
inline constexpr std::uint32_t protocol = 0x008;          // a protocol violation: data[2] its kind, data[3] where
inline constexpr std::uint32_t transceiver = 0x010;       // the transceiver's state: data[4]
inline constexpr std::uint32_t no_ack = 0x020;            // a frame sent was not acknowledged
inline constexpr std::uint32_t bus_off = 0x040;
inline constexpr std::uint32_t bus_error = 0x080;         // an error on the bus
inline constexpr std::uint32_t restarted = 0x100;         // back on the bus after bus off
inline constexpr std::uint32_t counters = 0x200;          // data[6]: transmit, data[7]: receive error counter
// data[1] of a controller error frame.
inline constexpr std::uint8_t rx_overflow = 0x01;  // the receive buffer lost frames
inline constexpr std::uint8_t tx_overflow = 0x02;
inline constexpr std::uint8_t rx_warning = 0x04;
inline constexpr std::uint8_t tx_warning = 0x08;
inline constexpr std::uint8_t rx_passive = 0x10;
inline constexpr std::uint8_t tx_passive = 0x20;
inline constexpr std::uint8_t active = 0x40;  // back to error active
}  // namespace tarn::can_error

namespace tarn {

// ---- Arguments and records the operations take ----------------------------------
// The bit rates in kbit/s that the initialise operation of every library of
// tarn's takes, so a model opens its channels alike over any of them.
inline constexpr std::int32_t can_bitrates_kbit[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};

constexpr bool can_known_bitrate(std::int32_t kbit) {
    for (const std::int32_t r : can_bitrates_kbit)
        if (r == kbit) return true;
    return false;
}

// The write operation's refusals of a record, alike in every library of
// tarn's: a type with bits other than remote and 29-bit, or a 29-bit type on
// a channel without 29-bit identifiers (CAN_BAD_TYPE); a length above 8
// (CAN_BAD_LENGTH); an identifier above the type's largest (CAN_BAD_ID), in
// that order. CAN_OK for a record to send.
constexpr CanStatus can_check_record(const CanMessage& m, bool extended_ids) {
    if ((m.type & ~(CAN_TYPE_REMOTE | CAN_TYPE_EXTENDED)) != 0) return CAN_BAD_TYPE;
    const bool extended = (m.type & CAN_TYPE_EXTENDED) != 0;
    if (extended && !extended_ids) return CAN_BAD_TYPE;
    if (m.length > 8) return CAN_BAD_LENGTH;
    if (m.id > can_max_id(extended)) return CAN_BAD_ID;
    return CAN_OK;
}

// The filter operation's arguments (from, to, mode) that every library of
// tarn's takes: mode 2 (open, the bounds ignored), or mode 0 (11-bit) or 1
// (29-bit) with 0 <= from <= to <= the mode's largest identifier. Others
// answer CAN_BAD_FILTER.
constexpr bool can_valid_filter(std::int32_t from, std::int32_t to, std::int32_t mode) {
    if (mode == 2) return true;
    if (mode != 0 && mode != 1) return false;
    if (from < 0 || to < 0 || from > to) return false;
    return static_cast<std::uint32_t>(to) <= can_max_id(mode == 1);
}

// Whether a valid filter passes a frame, data or remote: mode 2 every frame,
// mode 0 the 11-bit frames and mode 1 the 29-bit ones from <= id <= to.
constexpr bool can_filter_passes(std::int32_t from, std::int32_t to, std::int32_t mode, bool extended,
                                 std::uint32_t id) {
    if (mode == 2) return true;
    if (extended != (mode == 1)) return false;
    return static_cast<std::uint32_t>(from) <= id && id <= static_cast<std::uint32_t>(to);
}

}  // namespace tarn
