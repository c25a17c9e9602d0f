// Splitting an expression's text into tokens.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/src/dialect.hpp"
#include "sql/src/expr/token.hpp"

namespace tarvix::sql {

// Splits text into tokens with the dialect's lexical rules; comments and whitespace are
// dropped and a final Eof token is always present. Tokens view into `text`.
// Failure: "Unterminated string literal at Line: 1, Column: 5" and the like.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view text, Dialect dialect);

}  // namespace tarvix::sql
