// The statement that lists a dimension's values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/compile/compile.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// The distinct values of one dimension, as an agent asks for them before writing a filter.
struct ValuesQuery {
    std::string dimension;            // `column`, `table.column` or a synonym
    std::uint64_t limit = 100;        // at most this many values
    std::optional<std::string> like;  // a LIKE pattern the values must match
};

// One SELECT over the dimension's own table: each value with its row count, most frequent
// first, ties by value (NULL last), at most `limit` rows. The dimension is resolved as
// compile_query resolves one; `like` is written as a string literal of the dialect and cannot
// hold NUL (bad_expression). A relative file location is read under `files_under` where given.
std::expected<Compiled, QueryError> compile_values(const Project& project,
                                                   const ProjectIndex& index,
                                                   const ValuesQuery& query, Dialect dialect,
                                                   std::string_view files_under = {});

}  // namespace tarvix::sql
