// An error frame in words, for the report's frame table: its class bits and
// data bytes read by the kernel's error-frame layout, which every adapter
// library of tarn's gives error frames in (tarn/can_rules.h).
#include <string>
#include <string_view>

#include "tarn/can_rules.h"
#include "tarn/digits.h"
#include "tarn_sim/report.h"

namespace tarn::sim {

namespace {

struct Named {
    std::uint32_t bits;
    std::string_view name;
};

// data[1] of a controller error frame, bit by bit.
constexpr Named controller_bits[] = {
    {can_error::rx_overflow, "receive overflow"}, {can_error::tx_overflow, "transmit overflow"},
    {can_error::rx_warning, "receive warning"},   {can_error::tx_warning, "transmit warning"},
    {can_error::rx_passive, "receive passive"},   {can_error::tx_passive, "transmit passive"},
    {can_error::active, "back to error active"},
};

// data[2] of a protocol error frame, bit by bit.
constexpr Named protocol_kinds[] = {
    {0x01, "bit error"},         {0x02, "form error"},    {0x04, "stuff error"},
    {0x08, "dominant bit not sent"}, {0x10, "recessive bit not sent"}, {0x20, "bus overload"},
    {0x40, "active error flag"}, {0x80, "while sending"},
};

// data[3] of a protocol error frame: where in the frame, one value.
constexpr Named protocol_places[] = {
    {0x03, "start of frame"},        {0x02, "identifier bits 28 to 21"}, {0x06, "identifier bits 20 to 18"},
    {0x04, "substitute remote bit"}, {0x05, "identifier extension"},     {0x07, "identifier bits 17 to 13"},
    {0x0F, "identifier bits 12 to 5"}, {0x0E, "identifier bits 4 to 0"}, {0x0C, "remote bit"},
    {0x0D, "reserved bit 1"},        {0x09, "reserved bit 0"},           {0x0B, "length code"},
    {0x0A, "data field"},            {0x08, "CRC sequence"},             {0x18, "CRC delimiter"},
    {0x19, "acknowledge slot"},      {0x1B, "acknowledge delimiter"},    {0x1A, "end of frame"},
    {0x12, "intermission"},
};

// data[4] of a transceiver error frame: CANH in the low four bits, CANL in
// the high four, one value each.
constexpr Named canh_states[] = {{0x04, "CANH no wire"}, {0x05, "CANH short to battery"},
                                 {0x06, "CANH short to supply"}, {0x07, "CANH short to ground"}};
constexpr Named canl_states[] = {{0x40, "CANL no wire"}, {0x50, "CANL short to battery"},
                                 {0x60, "CANL short to supply"}, {0x70, "CANL short to ground"},
                                 {0x80, "CANL short to CANH"}};

// 0x10, 0x0400: an even count of digits.
std::string hex_text(std::uint32_t v) {
    int width = 2;
    while (width < 8 && (v >> (4 * width)) != 0) width += 2;
    char digits[12] = {'0', 'x'};
    const char* end = text::hex(digits + 2, v, width);
    return std::string(static_cast<const char*>(digits), end);
}

// The names of the bits set in `value`, joined by ", "; bits no name has in
// hex; `none` when no bit is set.
template <std::size_t N>
std::string bit_names(std::uint32_t value, const Named (&names)[N], std::string_view none) {
    if (value == 0) return std::string(none);
    std::string out;
    std::uint32_t rest = value;
    for (const Named& n : names)
        if ((value & n.bits) != 0) {
            out += (out.empty() ? "" : ", ") + std::string(n.name);
            rest &= ~n.bits;
        }
    if (rest != 0) out += (out.empty() ? "" : ", ") + hex_text(rest);
    return out;
}

template <std::size_t N>
std::string value_name(std::uint32_t value, const Named (&names)[N]) {
    for (const Named& n : names)
        if (n.bits == value) return std::string(n.name);
    return hex_text(value);
}

}  // namespace

std::string error_frame_meaning(const CanMessage& frame) {
    std::uint8_t d[8] = {};
    for (int i = 0; i < frame.length && i < 8; ++i) d[i] = frame.data[i];
    const std::uint32_t classes = frame.id & can_error::class_mask;
    std::string out;
    const auto add = [&](const std::string& part) { out += (out.empty() ? "" : "; ") + part; };
    if (classes & can_error::tx_timeout) add("transmit timeout");
    if (classes & can_error::lost_arbitration)
        add(d[0] == 0 ? std::string("lost arbitration") : "lost arbitration at bit " + std::to_string(d[0]));
    if (classes & can_error::controller) add("controller: " + bit_names(d[1], controller_bits, "unspecified"));
    if (classes & can_error::protocol) {
        std::string p = "protocol: " + bit_names(d[2], protocol_kinds, "unspecified");
        if (d[3] != 0) p += " at " + value_name(d[3], protocol_places);
        add(p);
    }
    if (classes & can_error::transceiver) {
        std::string t;
        if ((d[4] & 0x0F) != 0) t = value_name(d[4] & 0x0Fu, canh_states);
        if ((d[4] & 0xF0) != 0) t += (t.empty() ? "" : ", ") + value_name(d[4] & 0xF0u, canl_states);
        add("transceiver: " + (t.empty() ? std::string("unspecified") : t));
    }
    if (classes & can_error::no_ack) add("no acknowledgement");
    if (classes & can_error::bus_off) add("bus off");
    if (classes & can_error::bus_error) add("bus error");
    if (classes & can_error::restarted) add("restarted");
    if (classes & can_error::counters)
        add("error counters: transmit " + std::to_string(d[6]) + ", receive " + std::to_string(d[7]));
    constexpr std::uint32_t known = 0x3FF;
    if ((classes & ~known) != 0) add("class " + hex_text(classes & ~known));
    return out.empty() ? "no class" : out;
}

}  // namespace tarn::sim
