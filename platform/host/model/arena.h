// One allocation holding many small objects side by side, in the order they
// are made, once their total size is known. Every object is trivially
// destructible and 8-byte aligned and sized, so the arena only ever frees
// its bytes.
//
// Why: a step reads every block's data in the sorted order, in one pass;
// laid out in one piece in that order (tarn::sim::lay_out), a step walks
// memory forwards instead of jumping between an allocation per block, which
// keeps large models in the caches longer. What it saves: bench/, "model/
// every block/N", the cost per block as N grows to 100,000.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace tarn::sim {

class Arena {
public:
    Arena() = default;
    // Room for `bytes`, zeroed.
    explicit Arena(std::size_t bytes)
        : bytes_(std::make_unique<std::byte[]>(bytes)), next_(bytes_.get()), end_(next_ + bytes) {}

    // The next `bytes` bytes (a multiple of 8), for an object that places
    // itself (a Block's step data).
    std::byte* take(std::size_t bytes) noexcept {
        std::byte* here = next_;
        next_ += bytes;
        return here;
    }
    // `count` objects of T, value-initialised, at the next place.
    template <class T>
    T* make(std::size_t count = 1) noexcept {
        static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= 8 && sizeof(T) % 8 == 0);
        T* const first = reinterpret_cast<T*>(take(sizeof(T) * count));
        for (std::size_t i = 0; i < count; ++i) ::new (first + i) T{};
        return first;
    }
    // Whether every byte has been taken, and no more.
    bool full() const noexcept { return next_ == end_; }

private:
    std::unique_ptr<std::byte[]> bytes_;
    std::byte* next_ = nullptr;
    std::byte* end_ = nullptr;
};

}  // namespace tarn::sim
