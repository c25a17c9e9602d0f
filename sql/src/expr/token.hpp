#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvix::sql {

enum class TokenKind : std::uint8_t {
    Word,         // unquoted identifier or keyword
    QuotedIdent,  // value = text between the quotes, quote = opening character
    Number,       // as written
    String,       // value = decoded text; national for N'...'
    Symbol,       // operator or punctuation, raw = its spelling
    Eof,
};

struct Token {
    TokenKind kind = TokenKind::Eof;
    std::string_view raw;  // the token as written in the source
    std::string value;     // decoded string or identifier value
    char quote = 0;
    bool national = false;
    std::uint32_t line = 0;  // 1-based; 0 when unknown (end of input)
    std::uint32_t column = 0;

    bool is_symbol(std::string_view s) const { return kind == TokenKind::Symbol && raw == s; }
    // Case-insensitive match of an unquoted word against an upper-case keyword.
    bool is_keyword(std::string_view upper) const;
};

// " at Line: L, Column: C" for a token with a known position, "" otherwise.
std::string position_suffix(const Token& token);
// The token printed as SQL for messages: "EOF" at end of input, otherwise as written.
std::string_view describe(const Token& token);

}  // namespace tarvix::sql
