// Replaces the global allocation functions of the test program, so that every
// allocation in the process is counted, also those made in shared libraries.
//
// Operator new in all its forms is replaced here and calls malloc. The malloc
// family is counted one of two ways:
// - natively, by malloc, calloc, realloc and the aligned forms defined here,
//   which take precedence over the C library's for every library in the
//   process and forward to the C library's own entry points;
// - under AddressSanitizer, which owns malloc, through its allocator hooks.
#include "counting.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The Clang test is
// nested because a preprocessor without __has_feature could not parse the call, even behind a
// defined() check.
#define TARN_COUNT_WITH_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_COUNT_WITH_SANITIZER_HOOKS 1
#endif
#endif

namespace {

// Constant-initialised, so the counters are ready before any dynamic initialiser allocates. They
// only grow; a caller measures a stretch of code by subtracting two readings.
std::atomic<std::uint64_t> news{0};
std::atomic<std::uint64_t> mallocs{0};

// Runs inside the allocator, so it must not allocate itself. Relaxed order loses no increment
// between threads, and no other data is published through the counters.
void count(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// One call raises both counters, as std::malloc is counted too: a single new of an int adds 1 to
// news and 1 to mallocs. A size of 0 becomes 1 because malloc(0) may return null, which would be
// taken here for failure.
void* new_or_throw(std::size_t size) {
    count(news);
    if (size == 0) size = 1;
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
}

void* aligned_new_or_throw(std::size_t size, std::align_val_t al) {
    count(news);
    const auto a = static_cast<std::size_t>(al);
    // Rounds up to a multiple of the alignment, as aligned_alloc traditionally demands: size 20 at
    // alignment 16 gives 35 / 16 * 16 = 32. Size 0 stays 0 and is raised to one whole alignment
    // unit below.
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace counting {

// Two separate loads, so with other threads allocating the pair is not one single instant.
Counts now() { return {news.load(), mallocs.load()}; }

}  // namespace counting

// ---- operator new and delete -----------------------------------------------

void* operator new(std::size_t size) { return new_or_throw(size); }
void* operator new[](std::size_t size) { return new_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        // The exception must be caught here: leaving a noexcept function, it would end the
        // program.
        return new_or_throw(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void* operator new(std::size_t size, std::align_val_t al) { return aligned_new_or_throw(size, al); }
void* operator new[](std::size_t size, std::align_val_t al) { return aligned_new_or_throw(size, al); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    try {
        return aligned_new_or_throw(size, al);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return operator new(size, al, std::nothrow);
}

// Every form of delete can end in free, since both helpers above take their memory from malloc or
// aligned_alloc. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

// ---- the malloc family -----------------------------------------------------

#if defined(TARN_COUNT_WITH_SANITIZER_HOOKS)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {

void on_malloc(const volatile void*, std::size_t) { count(mallocs); }
void on_free(const volatile void*) {}

// Initialised for its side effect: the hooks go in during static initialisation, ahead of main,
// and allocations made before that are not counted.
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

}  // namespace

#else

extern "C" {
// The C library's own entry points. Calling malloc from the replacement below would recurse
// without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) noexcept {
    count(mallocs);
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
    count(mallocs);
    return __libc_calloc(n, size);
}
// Counts one per call, even when the block is resized in place.
void* realloc(void* p, std::size_t size) noexcept {
    count(mallocs);
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    count(mallocs);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    count(mallocs);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    count(mallocs);
    // Counted before this check, so a refused request counts too. Alignment 24 fails because 24 &
    // 23 is 16; 0 fails the size test. Errors are returned as codes, and *out is written only on
    // success.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(std::size_t size) noexcept {
    count(mallocs);
    return __libc_valloc(size);
}
void* pvalloc(std::size_t size) noexcept {
    count(mallocs);
    return __libc_pvalloc(size);
}
void free(void* p) noexcept { __libc_free(p); }
}

#endif
