// What the ports of a model's blocks mean to the host: the one table that
// the run's summary, `tarnsim check`, the report and its page take them from.
// tarn's six blocks are listed port by port. Any other adapter block (a
// deliverable's block) answers its status word at output 0, as every adapter
// library operation does. A block that names its own ports (a built-in
// block, or a block type that declares names, such as an FMU's variables)
// hands those names in: its ports are values under those names.
//
//   port_meaning("tarn_open", true, PortSide::input, 1)     -> {bit_rate, "bit rate"}
//   port_meaning("tarn_fetch", true, PortSide::output, 4)   -> {data_bytes, "data"}
//   port_meaning("counter", false, PortSide::output, 0, names)  -> {value, names[0]}
//   element_name("data", 3, 8)                              -> "data 3"
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarn::sim {

enum class PortMeaning {
    value,  // anything else: a built-in's signal, a port no table names
    status_word,
    channel,
    bit_rate,
    id_mode,
    identifier,
    message_type,
    length,
    data_bytes,
    filter_from,
    filter_to,
    filter_mode,
};

enum class PortSide { input, output };

struct Port {
    PortMeaning meaning = PortMeaning::value;
    std::string_view name;  // "status", "bit rate", a declared name; empty when nothing names it
};

namespace ports_detail {
using M = PortMeaning;
inline constexpr Port channel_in[] = {{M::channel, "channel"}};
inline constexpr Port status_out[] = {{M::status_word, "status"}};
inline constexpr Port open_in[] = {{M::channel, "channel"}, {M::bit_rate, "bit rate"}, {M::id_mode, "id mode"}};
inline constexpr Port accept_in[] = {{M::channel, "channel"}, {M::filter_from, "filter from"},
                                     {M::filter_to, "filter to"}, {M::filter_mode, "filter mode"}};
inline constexpr Port send_in[] = {{M::channel, "channel"}, {M::identifier, "identifier"}, {M::message_type, "type"},
                                   {M::length, "length"}, {M::data_bytes, "data"}};
inline constexpr Port fetch_out[] = {{M::status_word, "status"}, {M::identifier, "identifier"},
                                     {M::message_type, "type"}, {M::length, "length"}, {M::data_bytes, "data"}};

struct BlockPorts {
    std::string_view type;
    std::span<const Port> inputs;  // by port
    std::span<const Port> outputs;
};
inline constexpr BlockPorts blocks[] = {
    {"tarn_open", open_in, status_out},      {"tarn_fetch", channel_in, fetch_out},
    {"tarn_send", send_in, status_out},      {"tarn_probe", channel_in, status_out},
    {"tarn_accept", accept_in, status_out},  {"tarn_clear", channel_in, status_out},
};

constexpr const BlockPorts* find(std::string_view type) {
    for (const auto& b : blocks)
        if (b.type == type) return &b;
    return nullptr;
}
}  // namespace ports_detail

// Port `port` on `side` of a block of type `type`, a deliverable's block or
// not. `declared` holds the names the block gave its ports on that side, by
// port, where it gave any; tarn's own blocks are named by the table.
constexpr Port port_meaning(std::string_view type, bool deliverable, PortSide side, int port,
                            std::span<const std::string> declared = {}) {
    if (port < 0) return {};
    const auto p = static_cast<std::size_t>(port);
    if (deliverable)
        if (const auto* b = ports_detail::find(type)) {
            const auto ports = side == PortSide::input ? b->inputs : b->outputs;
            return p < ports.size() ? ports[p] : Port{};
        }
    const bool named = p < declared.size() && !declared[p].empty();
    if (deliverable && side == PortSide::output && port == 0)
        return {PortMeaning::status_word, named ? std::string_view(declared[p]) : ports_detail::status_out[0].name};
    if (named) return {PortMeaning::value, declared[p]};
    return {};
}

// Whether a block's output 0 holds its status word: every adapter block's.
constexpr bool answers_status(std::string_view type, bool deliverable) {
    return port_meaning(type, deliverable, PortSide::output, 0).meaning == PortMeaning::status_word;
}

// The name of element `element` of a port named `name`, `width` elements
// wide: the port's name for a port of width 1, else the name and the
// element's number ("data 3"). Empty for a port without a name.
inline std::string element_name(std::string_view name, std::size_t element, std::size_t width) {
    if (name.empty() || width <= 1) return std::string(name);
    return std::string(name) + ' ' + std::to_string(element);
}

// A port's elements as `tarnsim check` lists them: "data 0 to 7" for a port
// of width 8, the name alone for width 1.
inline std::string port_elements(std::string_view name, std::size_t width) {
    if (name.empty() || width <= 1) return std::string(name);
    return std::string(name) + " 0 to " + std::to_string(width - 1);
}

}  // namespace tarn::sim
