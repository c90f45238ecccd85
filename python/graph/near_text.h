// "Did you mean" hints for the enumerations' text forms that a host types.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/graph/enum_text.h"

namespace tindervox::python::pygraph {

namespace near_text_detail {
// Lower case, with '_' and ' ' as '-', the words (split at '-') sorted: "Audio_PCM" gives "audio-pcm".
inline std::string folded_words(std::string_view text) {
    std::string lowered;
    for (const char c : text) {
        lowered += c == '_' || c == ' ' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start <= lowered.size();) {
        const std::size_t end = std::min(lowered.find('-', start), lowered.size());
        words.push_back(std::string_view(lowered).substr(start, end - start));
        start = end + 1;
    }
    std::ranges::sort(words);
    std::string out;
    for (const std::string_view word : words) {
        if (!out.empty()) out += '-';
        out += word;
    }
    return out;
}

// Levenshtein distance of two short texts.
inline std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}
}  // namespace near_text_detail

// The name a mistyped `text` most likely meant, for a "did you mean" hint: the one with the same
// words in another case, separator or order ("PCM-AUDIO", "audio_pcm"), else the one within a third
// of its length in edits ("pcm-adio"). None when no name is that near, or two are equally near.
template <class Names>
[[nodiscard]] std::optional<std::string_view> nearest_name(std::string_view text, const Names& names) {
    const std::string folded = near_text_detail::folded_words(text);
    for (const std::string_view name : names) {
        if (near_text_detail::folded_words(name) == folded) return name;
    }
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    bool tied = false;
    for (const std::string_view name : names) {
        const std::size_t distance = near_text_detail::edit_distance(text, name);
        if (distance * 3 > name.size()) continue;
        if (!best || distance < best_distance) {
            best = name;
            best_distance = distance;
            tied = false;
        } else if (distance == best_distance) {
            tied = true;
        }
    }
    return tied ? std::nullopt : best;
}

// The same among an enumeration's text forms.
template <graph::NamedEnum E>
[[nodiscard]] std::optional<std::string_view> nearest_text(std::string_view text) {
    std::vector<std::string_view> names;
    for (const auto& entry : enum_names(E{})) names.push_back(entry.text);
    return nearest_name(text, names);
}

}  // namespace tindervox::python::pygraph
