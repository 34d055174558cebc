// Block names looked up by name: the index of each name in a list the
// caller keeps, for the model reader (duplicate names) and the wiring (each
// input's source).
//
// Why not std::unordered_map: that allocates a node for every name and
// follows a pointer to it at every look-up; here one allocation holds any
// number of names, in slots of 8 bytes probed one after the other, and a
// hash's high bits are compared before the names are. What it saves: bench/, "measure/name
// index" beside "plain/name index", and "load/every block/N".
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tarn::sim {

// NameOf(i) answers name i of the caller's list; the names must stay where
// they are while the index is used.
//   NameIndex names(3, name_of);  names.add(0) -> 0, names.add(1) -> 1,
//   names.add(2) -> 0 when name 2 equals name 0;  names.find("b") -> 1
template <class NameOf>
class NameIndex {
public:
    // Room for up to `count` names.
    NameIndex(std::size_t count, NameOf name_of)
        : mask_(std::bit_ceil(std::max<std::size_t>(2 * count, 16)) - 1), slots_(mask_ + 1), name_of_(name_of) {}

    // Adds name `index`; answers the index of the name equal to it added
    // before, or `index` itself when there is none.
    std::size_t add(std::size_t index) {
        const std::string_view name = name_of_(index);
        const std::size_t hash = std::hash<std::string_view>{}(name);
        Slot& slot = slots_[slot_of(name, hash)];
        if (slot.index == empty) slot = {tag(hash), static_cast<std::uint32_t>(index)};
        return slot.index;
    }

    // The index of the name added under `name`, if any.
    std::optional<std::size_t> find(std::string_view name) const {
        const Slot& slot = slots_[slot_of(name, std::hash<std::string_view>{}(name))];
        if (slot.index == empty) return std::nullopt;
        return slot.index;
    }

private:
    static constexpr std::uint32_t empty = 0xFFFF'FFFF;
    // The hash's high bits, compared before the names are.
    static std::uint32_t tag(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t index = empty;
    };
    // Where the name lies, or the empty slot where it would go.
    std::size_t slot_of(std::string_view name, std::size_t hash) const {
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.index == empty || (slot.tag == tag(hash) && name_of_(slot.index) == name)) return at;
        }
    }
    std::size_t mask_;  // the slots are a power of two, at most half of them used
    std::vector<Slot> slots_;
    NameOf name_of_;
};

}  // namespace tarn::sim
