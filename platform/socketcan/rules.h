// The SocketCAN library's rules that need no kernel: which interface each
// channel has, tarn's frame and filter rules (tarn/can_rules.h) in the
// kernel's terms, and what an error frame says about the bus. Plain
// functions on fixed-size data, so the operations call them without
// allocating (only the configuration, read once, makes its message) and
// tests call them without a kernel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tarn/can.h"
#include "tarn/can_rules.h"

// The kernel's frame and filter records. Its struct can_filter shares its
// name with the filter operation, so it is named struct can_filter here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <linux/can.h>
#pragma GCC diagnostic pop

namespace tarn::socketcan {

// ---- Channels to interfaces -----------------------------------------------------
// The environment variable that names each channel's interface.
inline constexpr const char* interfaces_variable = "TARN_CAN_INTERFACES";

inline constexpr std::size_t interface_name_size = 16;  // the kernel's IFNAMSIZ, with the terminating 0

struct InterfaceMap {
    // names[i]: the interface of handle 81 + i, 0-terminated; empty for none.
    std::array<std::array<char, interface_name_size>, CAN_CHANNELS> names{};
    bool malformed = false;
    std::string problem;  // why, when malformed: one line
};

// The interfaces a value of TARN_CAN_INTERFACES names: comma-separated
// entries HANDLE=NAME, spaces around them allowed, each handle 81 to 88 in
// decimal (leading zeros allowed) at most once, NAME a name an interface can
// have (1 to 15 bytes, not . or .., none of them a space, a control
// character, 0xA0, '/', ':', '%', ',' or '='). A null or empty value gives
// the defaults, handle 81 + n on can<n>; otherwise a handle the value does
// not name has no interface. A malformed value names none, so no channel runs
// on a guess.
//   "81=can0,82=vcan0" -> 81 can0, 82 vcan0, 83..88 none
//   "081=can0"         -> 81 can0
//   nullptr            -> 81 can0 ... 88 can7
//   "81=can0;82=can1"  -> malformed: "can0;82=can1" is not an interface name
InterfaceMap map_interfaces(const char* value);

// ---- Frames -----------------------------------------------------------------------
// A checked record as the kernel's frame: the identifier with the 29-bit and
// remote flags from the type bits; a remote request carries no data.
can_frame to_frame(const CanMessage& m);

// A received data frame or remote request as the stand-in delivers it: a
// remote request with its requested length and zero data.
CanMessage to_record(const can_frame& f);

// ---- Filters ----------------------------------------------------------------------
// A range of 29-bit identifiers needs at most 2 * 29 - 2 aligned blocks.
inline constexpr std::size_t max_filters = 56;

struct KernelFilters {
    std::array<struct can_filter, max_filters> entries{};
    std::size_t count = 0;

    std::span<const struct can_filter> list() const { return {entries.data(), count}; }
};

// The kernel filter list (CAN_RAW_FILTER) that passes exactly the frames the
// filter passes (tarn::can_filter_passes) on a channel with or without
// 29-bit identifiers, for valid arguments (tarn::can_valid_filter). A frame
// passes the list when, for one entry, (frame.can_id & mask) == (entry.can_id
// & mask).
//   mode 2 (open): every frame; without 29-bit identifiers every 11-bit one
//   mode 0, from..to: 11-bit frames, data and remote, from <= id <= to
//   mode 1, from..to: the same for 29-bit frames; none without 29-bit identifiers
// The range is cut into the fewest aligned power-of-two blocks, each one
// identifier/mask entry, so the list is exact and short:
//   mode 0, 0x100..0x2FF -> {0x100, 0x700 | EFF}, {0x200, 0x700 | EFF}
KernelFilters kernel_filters(std::int32_t from, std::int32_t to, std::int32_t mode, bool extended_ids);

// ---- The bus, from error frames ----------------------------------------------------
// The controller's state as its error frames report it.
enum class BusState : std::uint8_t { active, warning, passive, off };

// What the error frames received so far say, until the status operation
// reads it.
struct BusReport {
    BusState state = BusState::active;
    bool no_ack = false;       // a frame sent was not acknowledged
    bool lost_frames = false;  // the controller's own receive buffer overflowed
};

// Updates the report from one error frame (can_id with CAN_ERR_FLAG):
//   CAN_ERR_BUSOFF                           -> off
//   CAN_ERR_RESTARTED                        -> active
//   CAN_ERR_CRTL, data[1] CAN_ERR_CRTL_ACTIVE -> active
//   CAN_ERR_CRTL, data[1] a passive bit       -> passive (over warning)
//   CAN_ERR_CRTL, data[1] a warning bit       -> warning
//   CAN_ERR_CRTL, data[1] CAN_ERR_CRTL_RX_OVERFLOW -> lost_frames
//   CAN_ERR_ACK                              -> no_ack
// Other classes leave the report as it is.
void apply_error_frame(const can_frame& f, BusReport& report);

// The error classes a channel asks the kernel for (CAN_RAW_ERR_FILTER).
can_err_mask_t error_classes();

// The state as the kernel's netlink interface reports it (IFLA_CAN_STATE).
BusState state_of_netlink(std::uint32_t can_state);

// The status word of a state: 0, CAN_BUS_WARNING, CAN_BUS_PASSIVE or CAN_BUS_OFF.
CanStatus state_word(BusState s);

// ---- System call results ----------------------------------------------------------
// The status word for a send that failed with errno `error`: a full queue
// (ENOBUFS, EAGAIN) CAN_TX_FULL, an interface that is down CAN_INTERFACE_DOWN,
// anything else (the interface is gone) CAN_NO_INTERFACE.
CanStatus send_failure(int error);

// Whether errno `error` from a socket call says the interface is gone
// (unregistered: the socket is bound to nothing now).
bool interface_gone(int error);

}  // namespace tarn::socketcan
