#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/project.hpp"

namespace tarvix::sql {

// Edit distance over Unicode code points (insertion, deletion, substitution each cost 1).
std::size_t levenshtein(std::string_view a, std::string_view b);

// The distance when it is at most `limit`, otherwise some value above `limit`. Only the band of
// cells within `limit` of the diagonal is computed, and the computation stops at the first row
// whose every cell exceeds `limit`.
std::size_t levenshtein_within(std::u32string_view a, std::u32string_view b, std::size_t limit);

// Up to three candidates at distance 0, 1 or 2 from `name`, by distance and then text.
// `candidates` is sorted ascending; duplicates are kept.
std::vector<std::string> nearest(std::string_view name,
                                 std::span<const std::string_view> candidates);

// nearest() over every column name of every model, sorted and without duplicates.
std::vector<std::string> dimension_suggestions(std::span<const ModelEntry> models,
                                               std::string_view name);

// Up to three columns whose names are near `column`, written as a query filter on `base` must
// name them: a column of `base` bare, any other as `table.column`. With `only`, just the columns
// of that table. By distance, then `base`'s own first, then text.
std::vector<std::string> column_suggestions(std::span<const ModelEntry> models, const Model& base,
                                            const Model* only, std::string_view column);

// The code points of `text`; a byte that does not start a valid sequence stands for itself.
std::u32string code_points(std::string_view text);

}  // namespace tarvix::sql
