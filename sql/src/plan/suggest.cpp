/*
 * Finds near spellings of a mistyped name among known names, for the suggestions in error
 * messages. Text is first split into Unicode code points by code_points, so an accented letter
 * counts as one edit, not two or three. nearest and column_suggestions drop candidates whose byte
 * length is too far off, score the rest with the banded levenshtein_within capped at
 * kMaxSuggestionDistance, sort by distance and keep the first kMaxSuggestions. levenshtein is the
 * unbounded full-table distance and is not called by the suggesters here.
 */
#include "sql/src/plan/suggest.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

namespace tarvix::sql {
namespace {

// Two edits at most: a candidate three edits away is never offered.
constexpr std::size_t kMaxSuggestionDistance = 2;
// The cap is applied after sorting, so the three nearest candidates are the ones kept.
constexpr std::size_t kMaxSuggestions = 3;

// Absolute difference of two sizes, ordered so the unsigned subtraction cannot wrap.
std::size_t length_difference(std::size_t a, std::size_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

std::u32string code_points(std::string_view text) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is an upper bound on the output
    // size.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Sequence length from the lead byte's high bits: below 0x80 is 1, 110xxxxx is 2, 1110xxxx
        // is 3, 0xF0 and above is 4; a continuation byte 10xxxxxx cannot start a sequence and gets
        // 0.
        std::size_t length = lead < 0x80    ? 1
                             : lead >= 0xF0 ? 4
                             : lead >= 0xE0 ? 3
                             : lead >= 0xC0 ? 2
                                            : 0;
        // Keeps the payload bits of the lead byte; each continuation byte then shifts in six more.
        // For 0xC3 0xA9 the lead gives 0x03 and the loop gives (0x03 << 6) | 0x29 = 0xE9.
        char32_t cp = length == 1   ? lead
                      : length == 2 ? lead & 0x1F
                      : length == 3 ? lead & 0x0F
                                    : lead & 0x07;
        // A sequence cut off by the end of the text is invalid, as is one holding a byte that is
        // not 10xxxxxx.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        // On an invalid sequence only the lead byte is consumed, as its own value, so the bytes
        // after it are read again as possible lead bytes.
        if (!valid) {
            out.push_back(lead);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

std::size_t levenshtein_within(std::u32string_view a, std::u32string_view b, std::size_t limit) {
    // Every value at or above limit + 1 is clamped to it, so all out-of-reach cells compare equal
    // and sums stay small.
    const std::size_t over = limit + 1;
    // Each edit changes the length by at most one, so a larger length gap is already too far; this
    // also keeps the empty cases below from returning more than limit.
    if (length_difference(a.size(), b.size()) > limit) return over;
    if (a.empty()) return b.size();
    if (b.empty()) return a.size();
    // previous[j] is the distance between a[0..i) and b[0..j); cells outside the band stay `over`.
    std::vector<std::size_t> previous(b.size() + 1, over);
    std::vector<std::size_t> current(b.size() + 1, over);
    // Row zero: j insertions turn the empty prefix into b[0..j), written only inside the band.
    for (std::size_t j = 0; j <= std::min(b.size(), limit); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Band of row i: columns j from i - limit to i + limit, clipped to 1..b.size(). With limit
        // 2, row 5 computes columns 3 to 7.
        const std::size_t first = i > limit ? i - limit : 1;
        const std::size_t last = std::min(b.size(), i + limit);
        // Cells left of the band were written two rows ago; the one beside the band must read
        // as out of reach. Cells right of the band have never been written.
        current[first - 1] = first == 1 ? std::min(i, over) : over;
        std::size_t row_min = current[first - 1];
        for (std::size_t j = first; j <= last; ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            const std::size_t deletion = previous[j] + 1;
            const std::size_t insertion = current[j - 1] + 1;
            current[j] = std::min({substitution, deletion, insertion, over});
            row_min = std::min(row_min, current[j]);
        }
        // Every cell builds on a cell of the row above at equal or higher cost, so no later row
        // can fall below this row's minimum; once that exceeds limit, the final distance does too.
        if (row_min > limit) return over;
        std::swap(previous, current);
    }
    // After the last swap, previous holds row a.size().
    return std::min(previous[b.size()], over);
}

// Full table with no band or cutoff: time grows with the product of the two code-point lengths.
// kitten and sitting give 3.
std::size_t levenshtein(std::string_view a, std::string_view b) {
    const std::u32string x = code_points(a);
    const std::u32string y = code_points(b);
    if (x.empty()) return y.size();
    if (y.empty()) return x.size();
    std::vector<std::size_t> previous(y.size() + 1);
    std::vector<std::size_t> current(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        // Column zero: i deletions turn x[0..i) into the empty prefix.
        current[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                                   previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
        }
        std::swap(previous, current);
    }
    return previous[y.size()];
}

std::vector<std::string> nearest(std::string_view name,
                                 std::span<const std::string_view> candidates) {
    const std::u32string target = code_points(name);
    std::vector<std::pair<std::size_t, std::string_view>> close;
    for (std::string_view candidate : candidates) {
        // One edit changes the length by at most four bytes, so a larger difference is far.
        if (length_difference(candidate.size(), name.size()) > 4 * kMaxSuggestionDistance) continue;
        const std::size_t distance =
            levenshtein_within(target, code_points(candidate), kMaxSuggestionDistance);
        // levenshtein_within returns 3 for anything farther than two, so only distances 0, 1 and 2
        // are kept.
        if (distance <= kMaxSuggestionDistance) close.emplace_back(distance, candidate);
    }
    // Pairs order by distance, then by candidate text. With name regon, region (distance 1) comes
    // before reason (distance 2).
    std::stable_sort(close.begin(), close.end());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < close.size() && i < kMaxSuggestions; ++i) {
        out.emplace_back(close[i].second);
    }
    return out;
}

std::vector<std::string> dimension_suggestions(std::span<const ModelEntry> models,
                                               std::string_view name) {
    std::vector<std::string_view> columns;
    for (const ModelEntry& entry : models) {
        for (const Column& column : entry.model.columns) columns.push_back(column.name);
    }
    std::sort(columns.begin(), columns.end());
    // Sorting then unique leaves one copy of a column name shared by several models. The views
    // point into models, which must outlive this call; nearest copies the chosen names out.
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    return nearest(name, columns);
}

std::vector<std::string> column_suggestions(std::span<const ModelEntry> models, const Model& base,
                                            const Model* only, std::string_view column) {
    // Sort key: distance first, then a column of base (false) before one of another table (true),
    // then the written text.
    struct Near {
        std::size_t distance;
        bool other_table;
        std::string written;
        bool operator<(const Near& o) const {
            return std::tie(distance, other_table, written) <
                   std::tie(o.distance, o.other_table, o.written);
        }
    };
    const std::u32string target = code_points(column);
    std::vector<Near> close;
    for (const ModelEntry& entry : models) {
        const Model& model = entry.model;
        // only and base are matched by address, so they must point at the very ModelEntry models
        // held in models, not at copies.
        if (only != nullptr && &model != only) continue;
        const bool other = &model != &base;
        for (const Column& candidate : model.columns) {
            if (length_difference(candidate.name.size(), column.size()) >
                4 * kMaxSuggestionDistance) {
                continue;
            }
            const std::size_t distance =
                levenshtein_within(target, code_points(candidate.name), kMaxSuggestionDistance);
            if (distance > kMaxSuggestionDistance) continue;
            // Example: typo amout with base holding amount and table payments holding amount too:
            // both are at distance 1, giving amount, then payments.amount.
            close.push_back({distance, other,
                             other ? model.table.name + "." + candidate.name : candidate.name});
        }
    }
    std::sort(close.begin(), close.end());
    std::vector<std::string> out;
    for (Near& near : close) {
        if (out.size() == kMaxSuggestions) break;
        // Skips a written form already taken, as two entries sharing a table name and column name
        // would produce.
        if (std::find(out.begin(), out.end(), near.written) == out.end()) {
            out.push_back(std::move(near.written));
        }
    }
    return out;
}

}  // namespace tarvix::sql
