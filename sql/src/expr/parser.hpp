// Parsing an expression's text into a tree.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sql/src/dialect.hpp"
#include "sql/src/expr/tree.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// Deepest nesting of sub-expressions the parser accepts. A level costs at most about 0.8 KiB of
// stack in an optimised build (about 5 KiB under AddressSanitizer), so 128 levels stay well
// inside a 1 MiB thread stack; hand-written expressions never come near it.
inline constexpr int kMaxParseDepth = 128;

// A parse failure with the text users see: "sql parser error: ..." or the trailing-input text.
struct ParseError {
    std::string message;
};

// Parses exactly one expression in the dialect's grammar; anything after it is an error.
std::expected<Expr, ParseError> parse_expression(std::string_view text, Dialect dialect);

}  // namespace tarvix::sql
