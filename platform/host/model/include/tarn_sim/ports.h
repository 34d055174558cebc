// What the outputs of tarn's blocks mean to the host: the one table that the
// run's summary, the report and its page take them from. Every adapter block
// (a deliverable's block) answers its status word at output 0; tarn_fetch's
// message follows it. A built-in block's outputs are values.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tarn::sim {

enum class PortMeaning { value, status_word, identifier, message_type, length, data_bytes };

namespace ports_detail {
struct BlockOutputs {
    std::string_view type;
    std::span<const PortMeaning> outputs;  // by port
};
inline constexpr PortMeaning fetch_outputs[] = {PortMeaning::status_word, PortMeaning::identifier,
                                                PortMeaning::message_type, PortMeaning::length,
                                                PortMeaning::data_bytes};
inline constexpr BlockOutputs blocks[] = {{"tarn_fetch", fetch_outputs}};
}  // namespace ports_detail

// Output `port` of a block of type `type`, a deliverable's block or a
// built-in one.
constexpr PortMeaning output_meaning(std::string_view type, bool deliverable, int port) {
    if (!deliverable || port < 0) return PortMeaning::value;
    for (const auto& b : ports_detail::blocks)
        if (b.type == type) {
            const auto p = static_cast<std::size_t>(port);
            return p < b.outputs.size() ? b.outputs[p] : PortMeaning::value;
        }
    return port == 0 ? PortMeaning::status_word : PortMeaning::value;
}

// Whether a block's output 0 holds its status word: every adapter block's.
constexpr bool answers_status(std::string_view type, bool deliverable) {
    return output_meaning(type, deliverable, 0) == PortMeaning::status_word;
}

}  // namespace tarn::sim
