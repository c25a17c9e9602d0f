#include "expr/token.hpp"

namespace tarvix::sql {

bool Token::is_keyword(std::string_view upper) const {
    if (kind != TokenKind::Word || raw.size() != upper.size()) return false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}

std::string position_suffix(const Token& token) {
    if (token.line == 0) return "";
    return " at Line: " + std::to_string(token.line) + ", Column: " + std::to_string(token.column);
}

std::string_view describe(const Token& token) {
    return token.kind == TokenKind::Eof ? std::string_view("EOF") : token.raw;
}

}  // namespace tarvix::sql
