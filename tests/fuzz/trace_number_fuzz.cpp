// The trace's number format against the general formatter it must equal
// byte for byte: std::to_chars's shortest round-trip form, NaN as "nan".
// Input: 8 bytes, a 64-bit pattern (little-endian), then optionally one byte
// s and one byte t. Three numbers are checked: the pattern as a double; the
// pattern as a signed integer shifted right by s % 64, made a double (whole
// numbers of every size); and that whole number times 10^(t % 23), whose
// trailing zeros decide between digits and the scientific form.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tarn_sim/trace_number.h"

namespace {

void check(double v) {
    char got[32];
    const std::string_view text(got, static_cast<std::size_t>(tarn::sim::format_number(got, v) - got));
    char general[32];
    const std::string_view expected =
        std::isnan(v) ? std::string_view("nan")
                      : std::string_view(general, static_cast<std::size_t>(
                                                      std::to_chars(general, general + sizeof general, v).ptr - general));
    if (text == expected) return;
    std::fprintf(stderr, "bits 0x%016llX: got \"%.*s\", expected \"%.*s\"\n",
                 static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)), static_cast<int>(text.size()),
                 text.data(), static_cast<int>(expected.size()), expected.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return -1;  // no pattern: keep it out of the corpus
    std::uint64_t bits = 0;
    std::memcpy(&bits, data, 8);
    const int shift = size > 8 ? data[8] % 64 : 0;
    const int power = size > 9 ? data[9] % 23 : 0;
    check(std::bit_cast<double>(bits));
    const auto whole = static_cast<double>(std::bit_cast<std::int64_t>(bits) >> shift);
    check(whole);
    check(whole * std::pow(10.0, power));
    return 0;
}
