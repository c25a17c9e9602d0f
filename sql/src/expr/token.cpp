/*
 * Helpers the parser uses for keyword checks on tokens and for error messages that name a token
 * and its position.
 */
#include "sql/src/expr/token.hpp"

#include "core/src/base/text.hpp"

namespace tarvix::sql {

bool Token::is_keyword(std::string_view upper) const {
    // Only unquoted Word tokens can match, so a quoted identifier spelled like a keyword never
    // does. The length check rejects a mismatch before the case-insensitive comparison.
    return kind == TokenKind::Word && raw.size() == upper.size() && ascii_iequals(raw, upper);
}

std::string position_suffix(const Token& token) {
    if (token.line == 0) return "";
    return " at Line: " + std::to_string(token.line) + ", Column: " + std::to_string(token.column);
}

std::string_view describe(const Token& token) {
    return token.kind == TokenKind::Eof ? std::string_view("EOF") : token.raw;
}

}  // namespace tarvix::sql
