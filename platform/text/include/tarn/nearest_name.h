// The known name a mistyped one most likely meant, for "did you mean"
// hints: a model's keys and types, an FMU's variables, tarnsim's options.
#pragma once

#include <algorithm>
#include <cctype>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::text {

// Edits between two names, ignoring case: insertions, deletions,
// substitutions and swaps of two neighbours, each counting one.
//   "tarn_sned", "tarn_send" -> 1    "Constant", "constant" -> 0
inline std::size_t name_distance(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The nearest of the known names, when it is near enough to be a slip (at
// most one edit in three characters, and at least one allowed); empty
// otherwise. The first of equally near names wins.
//   "tarn_sned" in {tarn_open, tarn_send} -> "tarn_send"   "xyz" -> ""
inline std::string nearest_name(std::string_view given, std::span<const std::string_view> known) {
    std::string best;
    std::size_t best_distance = std::max<std::size_t>(1, given.size() / 3) + 1;
    for (const auto name : known) {
        const std::size_t distance = name_distance(given, name);
        if (distance < best_distance && name != given) {
            best = std::string(name);
            best_distance = distance;
        }
    }
    return best;
}

// "; did you mean 'x'?", or nothing when no known name is near.
inline std::string did_you_mean(std::string_view given, std::span<const std::string_view> known) {
    const std::string near = nearest_name(given, known);
    return near.empty() ? std::string() : "; did you mean '" + near + "'?";
}

}  // namespace tarn::text
