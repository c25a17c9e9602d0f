#include "expr/lexer.hpp"

#include <array>
#include <optional>

namespace tarvix::sql {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident_part(char c) {
    return is_ident_start(c) || is_digit(c) || c == '$';
}

// Longest spellings first so that "->>" wins over "->" and "<=" over "<".
struct SymbolRule {
    std::string_view spelling;
    std::uint64_t needs;  // features required, 0 for every dialect
};
constexpr std::array<SymbolRule, 34> kSymbols{{
    {"<=>", kNullSafeEquals},
    {"->>", kJsonArrows},
    {"!~*", kRegexOperators},
    {"::", kDoubleColonCast},
    {"->", kJsonArrows | kLambdas},
    {"=>", kArrowNamedArgs},
    {":=", kAssignNamedArgs},
    {"<=", 0},
    {">=", 0},
    {"<>", 0},
    {"!=", 0},
    {"==", kDoubleEquals},
    {"||", 0},
    {"<<", 0},
    {">>", 0},
    {"!~", kRegexOperators},
    {"~*", kRegexOperators},
    {"//", kDuckOperators},
    {"**", kDuckOperators},
    {"+", 0},
    {"-", 0},
    {"*", 0},
    {"/", 0},
    {"%", 0},
    {"=", 0},
    {"<", 0},
    {">", 0},
    {"~", 0},
    {"&", 0},
    {"|", 0},
    {"^", 0},
    {"(", 0},
    {")", 0},
    {",", 0},
}};

class Lexer {
  public:
    Lexer(std::string_view text, Dialect dialect) : text_(text), dialect_(dialect) {}

    std::expected<std::vector<Token>, std::string> run() {
        std::vector<Token> tokens;
        while (true) {
            skip_blanks_and_comments();
            if (!error_.empty()) return std::unexpected(error_);
            if (pos_ >= text_.size()) break;
            Token token = next();
            if (!error_.empty()) return std::unexpected(error_);
            tokens.push_back(std::move(token));
        }
        Token eof;
        eof.kind = TokenKind::Eof;
        tokens.push_back(std::move(eof));
        return tokens;
    }

  private:
    bool has_feature(Feature f) const { return has(dialect_, f); }
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    bool at_end(std::size_t ahead = 0) const { return pos_ + ahead >= text_.size(); }

    // Advances one byte, keeping line and column (columns count characters, not bytes).
    void advance() {
        char c = text_[pos_++];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column_;
        }
    }
    void advance(std::size_t n) {
        for (std::size_t i = 0; i < n && pos_ < text_.size(); ++i) advance();
    }

    void fail(std::string_view what, std::uint32_t line, std::uint32_t column) {
        error_ = std::string(what) + " at Line: " + std::to_string(line) +
                 ", Column: " + std::to_string(column);
    }

    void skip_blanks_and_comments() {
        while (!at_end()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                advance();
            } else if ((c == '-' && peek(1) == '-') ||
                       (c == '/' && peek(1) == '/' && has_feature(kSlashComments))) {
                while (!at_end() && peek() != '\n') advance();
            } else if (c == '/' && peek(1) == '*') {
                std::uint32_t line = line_, column = column_;
                advance(2);
                while (!at_end() && !(peek() == '*' && peek(1) == '/')) advance();
                if (at_end()) return fail("Unterminated multi-line comment", line, column);
                advance(2);
            } else {
                return;
            }
        }
    }

    Token start_token(TokenKind kind) {
        Token token;
        token.kind = kind;
        token.line = line_;
        token.column = column_;
        return token;
    }
    void finish(Token& token, std::size_t begin) { token.raw = text_.substr(begin, pos_ - begin); }

    Token next() {
        const std::size_t begin = pos_;
        const char c = peek();
        if ((c == 'N' || c == 'n') && peek(1) == '\'' && has_feature(kNationalStrings)) {
            Token t = start_token(TokenKind::String);
            advance();
            t.national = true;
            read_quoted(t, '\'', false);
            finish(t, begin);
            return t;
        }
        if ((c == 'E' || c == 'e') && peek(1) == '\'' && has_feature(kEscapeStrings)) {
            Token t = start_token(TokenKind::String);
            advance();
            read_quoted(t, '\'', true);
            finish(t, begin);
            return t;
        }
        if (is_ident_start(c)) {
            Token t = start_token(TokenKind::Word);
            while (!at_end() && is_ident_part(peek())) advance();
            finish(t, begin);
            return t;
        }
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return read_number();
        if (c == '\'') {
            Token t = start_token(TokenKind::String);
            read_quoted(t, '\'', has_feature(kBackslashEscapes));
            finish(t, begin);
            return t;
        }
        if (c == '"') {
            bool is_string = has_feature(kDoubleQuotedStrings);
            Token t = start_token(is_string ? TokenKind::String : TokenKind::QuotedIdent);
            t.quote = is_string ? 0 : '"';
            read_quoted(t, '"', is_string);
            finish(t, begin);
            return t;
        }
        if (c == '`' && has_feature(kBacktickIdentifiers)) {
            Token t = start_token(TokenKind::QuotedIdent);
            t.quote = '`';
            read_quoted(t, '`', false);
            finish(t, begin);
            return t;
        }
        if (c == '[' && has_feature(kBracketIdentifiers)) {
            Token t = start_token(TokenKind::QuotedIdent);
            t.quote = '[';
            read_quoted(t, ']', false);
            finish(t, begin);
            return t;
        }
        if (c == '$' && has_feature(kDollarStrings)) {
            if (auto t = read_dollar_string(); t) return std::move(*t);
            if (!error_.empty()) return {};
        }
        Token t = start_token(TokenKind::Symbol);
        std::size_t length = 1;
        if (c == ':' && peek(1) == ':' && has_feature(kDoubleColonCast)) {
            length = 2;
        } else {
            for (const SymbolRule& rule : kSymbols) {
                if ((rule.needs == 0 || (dialect_info(dialect_).features & rule.needs) != 0) &&
                    text_.substr(pos_).starts_with(rule.spelling)) {
                    length = rule.spelling.size();
                    break;
                }
            }
        }
        // Any other single byte becomes a symbol the parser rejects.
        advance(length);
        finish(t, begin);
        return t;
    }

    Token read_number() {
        const std::size_t begin = pos_;
        Token t = start_token(TokenKind::Number);
        while (is_digit(peek())) advance();
        if (peek() == '.' && peek(1) != '.') {
            advance();
            while (is_digit(peek())) advance();
        }
        if ((peek() == 'e' || peek() == 'E') &&
            (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
            advance(2);
            while (is_digit(peek())) advance();
        }
        if (dialect_ == Dialect::Databricks) read_numeric_suffix();
        finish(t, begin);
        return t;
    }

    // Databricks typed numbers: 10L, 10S, 10Y, 1.5D, 1.5F, 1.5BD.
    void read_numeric_suffix() {
        auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
        char a = upper(peek());
        if (a == 'B' && upper(peek(1)) == 'D' && !is_ident_part(peek(2))) {
            advance(2);
        } else if ((a == 'L' || a == 'S' || a == 'Y' || a == 'D' || a == 'F') &&
                   !is_ident_part(peek(1))) {
            advance();
        }
    }

    // Reads a quoted run from the opening character; a doubled closing character stands for
    // itself, and with backslash escapes "\x" decodes as in C.
    void read_quoted(Token& t, char close, bool backslash) {
        const std::uint32_t line = line_, column = column_;
        advance();  // opening quote
        while (true) {
            if (at_end()) {
                return fail(t.kind == TokenKind::QuotedIdent ? "Unterminated delimited identifier"
                                                             : "Unterminated string literal",
                            line, column);
            }
            char c = peek();
            if (c == close) {
                if (peek(1) == close) {
                    t.value += close;
                    advance(2);
                    continue;
                }
                advance();
                return;
            }
            if (backslash && c == '\\' && !at_end(1)) {
                advance();
                char e = peek();
                advance();
                switch (e) {
                    case 'n':
                        t.value += '\n';
                        break;
                    case 't':
                        t.value += '\t';
                        break;
                    case 'r':
                        t.value += '\r';
                        break;
                    case 'b':
                        t.value += '\b';
                        break;
                    case 'f':
                        t.value += '\f';
                        break;
                    case '0':
                        t.value += '\0';
                        break;
                    default:
                        t.value += e;
                }
                continue;
            }
            t.value += c;
            advance();
        }
    }

    // $$...$$ or $tag$...$tag$; returns nothing (and no error) when '$' starts no string.
    std::optional<Token> read_dollar_string() {
        const std::size_t begin = pos_;
        std::size_t end_of_tag = 1;
        while (!at_end(end_of_tag) && is_ident_part(peek(end_of_tag)) && peek(end_of_tag) != '$') {
            ++end_of_tag;
        }
        if (peek(end_of_tag) != '$' || (end_of_tag > 1 && is_digit(peek(1)))) return std::nullopt;
        const std::string_view tag = text_.substr(pos_, end_of_tag + 1);
        Token t = start_token(TokenKind::String);
        advance(tag.size());
        const std::size_t close = text_.find(tag, pos_);
        if (close == std::string_view::npos) {
            fail("Unterminated dollar-quoted string", t.line, t.column);
            return std::nullopt;
        }
        t.value = std::string(text_.substr(pos_, close - pos_));
        advance(close - pos_ + tag.size());
        finish(t, begin);
        return t;
    }

    std::string_view text_;
    Dialect dialect_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t column_ = 1;
    std::string error_;
};

}  // namespace

std::expected<std::vector<Token>, std::string> tokenize(std::string_view text, Dialect dialect) {
    return Lexer(text, dialect).run();
}

}  // namespace tarvix::sql
