// The tokens of an expression: symbols and kinds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sql/src/dialect.hpp"

namespace tarvix::sql {

// Every symbol the lexer reads as one token, in the order the lexer tries them: longest
// spellings first, so that "->>" wins over "->" and "<=" over "<". Any other byte is Other.
enum class Sym : std::uint8_t {
    NotDoubleTildeStar,  // !~~*
    NotDoubleTilde,      // !~~
    DoubleTildeStar,     // ~~*
    NullSafeEquals,      // <=>
    LongArrow,           // ->>
    NotIRegex,           // !~*
    DoubleColon,         // ::
    Arrow,               // ->
    FatArrow,            // =>
    ColonEquals,         // :=
    LessEquals,          // <=
    GreaterEquals,       // >=
    NotEqualsAngle,      // <>
    NotEquals,           // !=
    NotLess,             // !<
    NotGreater,          // !>
    DoubleEquals,        // ==
    Concat,              // ||
    PipeSlash,           // |/
    ShiftLeft,           // <<
    ShiftRight,          // >>
    NotRegex,            // !~
    IRegex,              // ~*
    DoubleSlash,         // //
    DoubleStar,          // **
    DoubleTilde,         // ~~
    CaretAt,             // ^@
    ContainsArrow,       // @>
    ContainedArrow,      // <@
    DoubleAmpersand,     // &&
    Plus,
    Minus,
    Star,
    Slash,
    Percent,
    Equals,
    Less,
    Greater,
    Tilde,
    Ampersand,
    Pipe,
    Caret,
    Hash,
    At,
    Bang,
    LeftParen,
    RightParen,
    Comma,
    Dot,
    Colon,
    LeftBracket,
    RightBracket,
    LeftBrace,
    RightBrace,
    Other,  // any other single byte; the parser rejects it
};

struct SymbolSpelling {
    Sym sym;
    std::string_view spelling;
    std::uint64_t needs;  // dialect features of which one is needed; 0 for every dialect
};

// Indexed by Sym and tried in this order by the lexer; Other has no entry.
inline constexpr std::array<SymbolSpelling, static_cast<std::size_t>(Sym::Other)> kSymbols{{
    {Sym::NotDoubleTildeStar, "!~~*", kLikeOperators},
    {Sym::NotDoubleTilde, "!~~", kLikeOperators},
    {Sym::DoubleTildeStar, "~~*", kLikeOperators},
    {Sym::NullSafeEquals, "<=>", kNullSafeEquals},
    {Sym::LongArrow, "->>", kJsonArrows},
    {Sym::NotIRegex, "!~*", kRegexOperators},
    {Sym::DoubleColon, "::", kDoubleColonCast},
    {Sym::Arrow, "->", kJsonArrows | kLambdas},
    {Sym::FatArrow, "=>", kArrowNamedArgs},
    {Sym::ColonEquals, ":=", kAssignNamedArgs},
    {Sym::LessEquals, "<=", 0},
    {Sym::GreaterEquals, ">=", 0},
    {Sym::NotEqualsAngle, "<>", 0},
    {Sym::NotEquals, "!=", 0},
    {Sym::NotLess, "!<", kNotLessGreater},
    {Sym::NotGreater, "!>", kNotLessGreater},
    {Sym::DoubleEquals, "==", kDoubleEquals},
    {Sym::Concat, "||", 0},
    {Sym::PipeSlash, "|/", kSquareRootPrefix},
    {Sym::ShiftLeft, "<<", 0},
    {Sym::ShiftRight, ">>", 0},
    {Sym::NotRegex, "!~", kRegexOperators},
    {Sym::IRegex, "~*", kRegexOperators},
    {Sym::DoubleSlash, "//", kDuckOperators},
    {Sym::DoubleStar, "**", kDuckOperators},
    {Sym::DoubleTilde, "~~", kLikeOperators},
    {Sym::CaretAt, "^@", kStartsWithOperator},
    {Sym::ContainsArrow, "@>", kContainmentOperators},
    {Sym::ContainedArrow, "<@", kContainmentOperators},
    {Sym::DoubleAmpersand, "&&", kContainmentOperators},
    {Sym::Plus, "+", 0},
    {Sym::Minus, "-", 0},
    {Sym::Star, "*", 0},
    {Sym::Slash, "/", 0},
    {Sym::Percent, "%", 0},
    {Sym::Equals, "=", 0},
    {Sym::Less, "<", 0},
    {Sym::Greater, ">", 0},
    {Sym::Tilde, "~", 0},
    {Sym::Ampersand, "&", 0},
    {Sym::Pipe, "|", 0},
    {Sym::Caret, "^", 0},
    {Sym::Hash, "#", kHashXor},
    {Sym::At, "@", kAbsolutePrefix},
    {Sym::Bang, "!", kBangNot},
    {Sym::LeftParen, "(", 0},
    {Sym::RightParen, ")", 0},
    {Sym::Comma, ",", 0},
    {Sym::Dot, ".", 0},
    {Sym::Colon, ":", 0},
    {Sym::LeftBracket, "[", 0},
    {Sym::RightBracket, "]", 0},
    {Sym::LeftBrace, "{", 0},
    {Sym::RightBrace, "}", 0},
}};

static_assert(
    [] {
        for (std::size_t i = 0; i < kSymbols.size(); ++i) {
            if (static_cast<std::size_t>(kSymbols[i].sym) != i) return false;
            // A spelling must come after every longer spelling it starts.
            for (std::size_t j = 0; j < i; ++j) {
                if (kSymbols[i].spelling.starts_with(kSymbols[j].spelling)) return false;
            }
        }
        return true;
    }(),
    "kSymbols is indexed by Sym and tried in order: keep longer spellings first");

// The symbol as written: "(" for LeftParen; "" for Other.
constexpr std::string_view spelling(Sym sym) {
    if (sym == Sym::Other) return {};
    return kSymbols[static_cast<std::size_t>(sym)].spelling;
}

enum class TokenKind : std::uint8_t {
    Word,         // unquoted identifier or keyword
    QuotedIdent,  // value = text between the quotes, quote = opening character
    Number,       // as written
    String,       // value = decoded text; national for N'...'; quote '"' when double-quoted
    HexString,    // X'1F': value = the hexadecimal digits as written
    Symbol,       // operator or punctuation: sym, raw = its spelling
    Eof,
};

struct Token {
    TokenKind kind = TokenKind::Eof;
    std::string_view raw;  // the token as written in the source
    std::string value;     // decoded string or identifier value
    char quote = 0;        // of a QuotedIdent, or '"' for a String written in double quotes
    bool national = false;
    Sym sym = Sym::Other;    // for Symbol tokens
    std::uint32_t line = 0;  // 1-based; 0 when unknown (end of input)
    std::uint32_t column = 0;

    bool is_symbol(Sym s) const { return kind == TokenKind::Symbol && sym == s; }
    // Case-insensitive match of an unquoted word against an upper-case keyword.
    bool is_keyword(std::string_view upper) const;
};

// " at Line: L, Column: C" for a token with a known position, "" otherwise.
std::string position_suffix(const Token& token);
// The token printed as SQL for messages: "EOF" at end of input, otherwise as written.
std::string_view describe(const Token& token);

}  // namespace tarvix::sql
