#include "rules.h"

#include <linux/can/error.h>
#include <linux/can/netlink.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/quote.h"

namespace tarn::socketcan {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A name an interface can have: as the kernel's dev_valid_name, whose space
// test takes 0xA0 too, without '%' (the kernel reads a name holding it as a
// pattern to number), without control characters, and free of the list's
// separators.
bool valid_interface_name(std::string_view name) {
    if (name.empty() || name.size() >= interface_name_size || name == "." || name == "..") return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7F || u == 0xA0 || c == '/' || c == ':' || c == '%' || c == ',' || c == '=')
            return false;
    }
    return true;
}

// The handle a text of decimal digits names, leading zeros allowed; -1 for
// any other text, a number too large for an int among them.
int handle_of(std::string_view text) {
    if (text.empty()) return -1;
    for (const char c : text)
        if (c < '0' || c > '9') return -1;
    int handle = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), handle);
    return error == std::errc{} && end == text.data() + text.size() ? handle : -1;
}

InterfaceMap refuse(std::string problem) {
    InterfaceMap map;
    map.malformed = true;
    map.problem = std::move(problem);
    return map;
}

}  // namespace

InterfaceMap map_interfaces(const char* value) {
    InterfaceMap map;
    if (value == nullptr || trimmed(value).empty()) {
        for (int i = 0; i < CAN_CHANNELS; ++i)
            std::snprintf(map.names[static_cast<std::size_t>(i)].data(), interface_name_size, "can%d", i);
        return map;
    }
    std::string_view rest = value;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = trimmed(rest.substr(0, comma));
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos)
            return refuse("entry " + text::quote(entry, '"') + " is not HANDLE=INTERFACE");
        const std::string_view handle_text = trimmed(entry.substr(0, equals));
        const std::string_view name = trimmed(entry.substr(equals + 1));
        const int handle = handle_of(handle_text);
        const int index = can_channel_index(handle);
        if (index < 0) return refuse(text::quote(handle_text, '"') + " is not a channel handle, 81 to 88");
        auto& slot = map.names[static_cast<std::size_t>(index)];
        if (slot[0] != 0) return refuse("channel " + std::to_string(handle) + " is named twice");
        if (!valid_interface_name(name)) return refuse(text::quote(name, '"') + " is not an interface name");
        std::memcpy(slot.data(), name.data(), name.size());
        slot[name.size()] = 0;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return map;
}

can_frame to_frame(const CanMessage& m) {
    can_frame f{};
    f.can_id = m.id;
    if ((m.type & CAN_TYPE_EXTENDED) != 0) f.can_id |= CAN_EFF_FLAG;
    if ((m.type & CAN_TYPE_REMOTE) != 0)
        f.can_id |= CAN_RTR_FLAG;
    else
        std::memcpy(f.data, m.data, sizeof f.data);
    f.len = m.length;
    return f;
}

CanMessage to_record(const can_frame& f) {
    CanMessage m{};
    const bool extended = (f.can_id & CAN_EFF_FLAG) != 0;
    m.id = f.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    m.type = static_cast<std::uint8_t>((extended ? CAN_TYPE_EXTENDED : 0) |
                                       ((f.can_id & CAN_RTR_FLAG) != 0 ? CAN_TYPE_REMOTE : 0));
    m.length = f.len > 8 ? 8 : f.len;
    if ((f.can_id & CAN_RTR_FLAG) == 0) std::memcpy(m.data, f.data, m.length);
    return m;
}

KernelFilters kernel_filters(std::int32_t from, std::int32_t to, std::int32_t mode, bool extended_ids) {
    KernelFilters filters;
    if (mode == 2) {
        // Without 29-bit identifiers the open filter still shuts them out.
        filters.entries[0] = {0, extended_ids ? 0u : CAN_EFF_FLAG};
        filters.count = 1;
        return filters;
    }
    const bool extended = mode == 1;
    if (extended && !extended_ids) return filters;  // nothing passes
    const std::uint64_t all = can_max_id(extended);
    const canid_t kind = extended ? CAN_EFF_FLAG : 0;
    // Every entry's mask holds CAN_EFF_FLAG, so it passes one kind of frame,
    // and not CAN_RTR_FLAG, so remote requests pass like data frames.
    std::uint64_t base = static_cast<std::uint32_t>(from);
    const std::uint64_t last = static_cast<std::uint32_t>(to);
    while (base <= last) {
        // The largest block aligned at base that ends within the range.
        std::uint64_t size = base == 0 ? all + 1 : base & (~base + 1);
        while (base + size - 1 > last) size >>= 1;
        const auto mask = static_cast<canid_t>(all & ~(size - 1));
        filters.entries[filters.count++] = {static_cast<canid_t>(base) | kind, mask | CAN_EFF_FLAG};
        base += size;
    }
    return filters;
}

void apply_error_frame(const can_frame& f, BusReport& report) {
    const canid_t classes = f.can_id & CAN_ERR_MASK;
    if ((classes & CAN_ERR_CRTL) != 0) {
        const std::uint8_t crtl = f.data[1];
        if ((crtl & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) != 0)
            report.state = BusState::passive;
        else if ((crtl & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) != 0)
            report.state = BusState::warning;
        else if ((crtl & CAN_ERR_CRTL_ACTIVE) != 0)
            report.state = BusState::active;
        if ((crtl & CAN_ERR_CRTL_RX_OVERFLOW) != 0) report.lost_frames = true;
    }
    if ((classes & CAN_ERR_ACK) != 0) report.no_ack = true;
    // Bus off and restart come last: a frame carrying either with a
    // controller class reports where the controller ended up.
    if ((classes & CAN_ERR_RESTARTED) != 0) report.state = BusState::active;
    if ((classes & CAN_ERR_BUSOFF) != 0) report.state = BusState::off;
}

can_err_mask_t error_classes() { return CAN_ERR_CRTL | CAN_ERR_ACK | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED; }

BusState state_of_netlink(std::uint32_t can_state) {
    switch (can_state) {
    case CAN_STATE_ERROR_WARNING:
        return BusState::warning;
    case CAN_STATE_ERROR_PASSIVE:
        return BusState::passive;
    case CAN_STATE_BUS_OFF:
        return BusState::off;
    default:
        return BusState::active;  // active, and stopped or sleeping, which only a down interface is
    }
}

CanStatus state_word(BusState s) {
    switch (s) {
    case BusState::warning:
        return CAN_BUS_WARNING;
    case BusState::passive:
        return CAN_BUS_PASSIVE;
    case BusState::off:
        return CAN_BUS_OFF;
    case BusState::active:
        break;
    }
    return CAN_OK;
}

CanStatus send_failure(int error) {
    if (error == ENOBUFS || error == EAGAIN) return CAN_TX_FULL;
    if (error == ENETDOWN) return CAN_INTERFACE_DOWN;
    return CAN_NO_INTERFACE;
}

bool interface_gone(int error) { return error == ENODEV || error == ENXIO; }

}  // namespace tarn::socketcan
