/*
 * Turns expression text into tokens for one dialect, with the dialect's feature bits and string
 * escape style deciding which spellings are recognised. tokenize builds a Lexer that walks the
 * text once, tracking a byte position along with the line and column. run alternates between
 * skipping blanks and comments and calling next, which dispatches on the first byte to the string,
 * identifier, number, dollar-string or symbol readers. Failures are recorded in error_ rather than
 * thrown, and run checks it after each step, returning the message instead of tokens. A successful
 * run ends with an Eof token.
 */
#include "sql/src/expr/lexer.hpp"

#include <array>
#include <optional>

#include "core/src/base/text.hpp"

namespace tarvix::sql {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ident_start(char c) {
    // Any byte at or above 0x80 counts as a letter, so UTF-8 names lex as words without being
    // decoded.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident_part(char c) {
    // '$' may continue a word but not start one, so "a$1" is a single word while "$1" goes to the
    // dollar-string or symbol path.
    return is_ident_start(c) || is_digit(c) || c == '$';
}

class Lexer {
  public:
    Lexer(std::string_view text, Dialect dialect) : text_(text), dialect_(dialect) {}

    // Trivia is skipped before the end check, so trailing blanks or a final comment end the loop;
    // the error check right after the skip stops on an unterminated block comment before next
    // runs.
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
    // Returns '\0' past the end, so lookahead needs no bounds check; a literal NUL in the text
    // reads the same, which is why at_end is tested where the difference matters.
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    bool at_end(std::size_t ahead = 0) const { return pos_ + ahead >= text_.size(); }

    // Advances one byte, keeping line and column (columns count characters, not bytes).
    void advance() {
        // UTF-8 continuation bytes (10xxxxxx) leave the column unchanged, so "é", which is two
        // bytes, advances the column by one.
        char c = text_[pos_++];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column_;
        }
    }
    void advance(std::size_t n) {
        // Stops at the end of the text, so callers may ask for more bytes than remain.
        for (std::size_t i = 0; i < n && pos_ < text_.size(); ++i) advance();
    }

    void fail(std::string_view what, std::uint32_t line, std::uint32_t column) {
        // Messages read like "Unterminated string literal at Line: 3, Column: 7"; run stops at the
        // first one that is set.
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

    // Line and column are taken before any byte is consumed, so each token points at its first
    // character, including any N, E or X prefix.
    Token start_token(TokenKind kind) {
        Token token;
        token.kind = kind;
        token.line = line_;
        token.column = column_;
        return token;
    }
    // raw is the exact source slice, prefix and quotes included, while value holds the decoded
    // content.
    void finish(Token& token, std::size_t begin) { token.raw = text_.substr(begin, pos_ - begin); }

    Token next() {
        const std::size_t begin = pos_;
        const char c = peek();
        // The prefix checks come before the identifier branch because N, E and X are also
        // identifier starts; without a quote right after, "N" or "x" lexes as an ordinary word.
        if ((c == 'N' || c == 'n') && peek(1) == '\'' && has_feature(kNationalStrings)) {
            Token t = start_token(TokenKind::String);
            advance();
            t.national = true;
            // National strings read backslashes literally, whatever escape style the dialect uses.
            read_quoted(t, '\'', EscapeStyle::None);
            finish(t, begin);
            return t;
        }
        if ((c == 'E' || c == 'e') && peek(1) == '\'' && has_feature(kEscapeStrings)) {
            Token t = start_token(TokenKind::String);
            advance();
            read_quoted(t, '\'', EscapeStyle::Postgres);
            finish(t, begin);
            return t;
        }
        if ((c == 'X' || c == 'x') && peek(1) == '\'' && has_feature(kHexStrings)) {
            return read_hex_string();
        }
        if (is_ident_start(c)) {
            Token t = start_token(TokenKind::Word);
            while (!at_end() && is_ident_part(peek())) advance();
            finish(t, begin);
            return t;
        }
        // A leading dot followed by a digit starts a number, so ".5" is one Number token, while
        // the dot in "a.b" becomes a symbol.
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return read_number();
        if (c == '\'') {
            Token t = start_token(TokenKind::String);
            read_quoted(t, '\'', string_escapes());
            finish(t, begin);
            return t;
        }
        if (c == '"') {
            // Where double quotes delimit strings they also take the dialect's escapes; as
            // identifiers they only undouble "".
            bool is_string = has_feature(kDoubleQuotedStrings);
            Token t = start_token(is_string ? TokenKind::String : TokenKind::QuotedIdent);
            t.quote = '"';
            read_quoted(t, '"', is_string ? string_escapes() : EscapeStyle::None);
            finish(t, begin);
            return t;
        }
        if (c == '`' && has_feature(kBacktickIdentifiers)) {
            Token t = start_token(TokenKind::QuotedIdent);
            t.quote = '`';
            read_quoted(t, '`', EscapeStyle::None);
            finish(t, begin);
            return t;
        }
        if (c == '[' && has_feature(kBracketIdentifiers)) {
            Token t = start_token(TokenKind::QuotedIdent);
            t.quote = '[';
            read_quoted(t, ']', EscapeStyle::None);
            finish(t, begin);
            return t;
        }
        if (c == '$' && has_feature(kDollarStrings)) {
            // A '$' that starts no dollar string falls through to the symbol table; if the tag was
            // read but never closed, an empty token is returned and run reports the error.
            if (auto t = read_dollar_string(); t) return std::move(*t);
            if (!error_.empty()) return {};
        }
        Token t = start_token(TokenKind::Symbol);
        std::size_t length = 1;
        // The first rule in kSymbols whose feature is enabled (or which needs none) and whose
        // spelling prefixes the rest wins, so the table's order decides between a spelling and its
        // prefix.
        const std::uint64_t features = dialect_info(dialect_).features;
        const std::string_view rest = text_.substr(pos_);
        for (const SymbolSpelling& rule : kSymbols) {
            if ((rule.needs == 0 || (features & rule.needs) != 0) &&
                rest.starts_with(rule.spelling)) {
                t.sym = rule.sym;
                length = rule.spelling.size();
                break;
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
        // A dot followed by another dot is left alone, so "1..2" yields the number 1 before the
        // dots, while "1." is still one number.
        if (peek() == '.' && peek(1) != '.') {
            advance();
            while (is_digit(peek())) advance();
        }
        // An exponent is taken only when a digit follows the e or its sign: "1e+5" is one number,
        // while "1e" lexes as the number 1 followed by the word "e".
        if ((peek() == 'e' || peek() == 'E') &&
            (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
            advance(2);
            while (is_digit(peek())) advance();
        }
        // Suffixes are consumed only where the dialect allows them; elsewhere the L of "10L"
        // starts the following word.
        if (has_feature(kNumberSuffixes)) read_numeric_suffix();
        finish(t, begin);
        return t;
    }

    // X'1F': hexadecimal digits only, any number of them.
    Token read_hex_string() {
        const std::size_t begin = pos_;
        Token t = start_token(TokenKind::HexString);
        advance();  // X
        read_quoted(t, '\'', EscapeStyle::None);
        // On an unterminated quote the error is already set and the unfinished token is returned,
        // and run discards it.
        if (!error_.empty()) return t;
        for (char c : t.value) {
            // Digits are checked after undoubling, so X'' with no digits passes; a bad digit is
            // reported at the X.
            if (hex_digit_value(c) < 0) {
                fail("Invalid hexadecimal string", t.line, t.column);
                return t;
            }
        }
        finish(t, begin);
        return t;
    }

    // Typed numbers: 10L, 10S, 10Y, 1.5D, 1.5F, 1.5BD.
    void read_numeric_suffix() {
        char a = ascii_upper(peek());
        // A suffix must not run into an identifier character: "1.5BD" takes two bytes, while
        // "1.5BDx" takes none and leaves "BDx" as a word.
        if (a == 'B' && ascii_upper(peek(1)) == 'D' && !is_ident_part(peek(2))) {
            advance(2);
        } else if ((a == 'L' || a == 'S' || a == 'Y' || a == 'D' || a == 'F') &&
                   !is_ident_part(peek(1))) {
            advance();
        }
    }

    EscapeStyle string_escapes() const { return dialect_info(dialect_).string_escapes; }

    // Reads a quoted run from the opening character; a doubled closing character stands for
    // itself, and a backslash escape decodes as the dialect reads it.
    void read_quoted(Token& t, char close, EscapeStyle escapes) {
        // The opening position is kept so that an unterminated literal is reported at its opening
        // quote.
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
                // A doubled closer stands for one: 'it''s' reads as it's and [a]]b] as a]b; this
                // holds even when backslash escapes are also on.
                if (peek(1) == close) {
                    t.value += close;
                    advance(2);
                    continue;
                }
                advance();
                return;
            }
            // A backslash as the last byte is copied as it is, and the end-of-text check on the
            // next pass then reports the literal as unterminated.
            if (escapes != EscapeStyle::None && c == '\\' && !at_end(1)) {
                if (!read_escape(t.value, escapes)) return;
                continue;
            }
            t.value += c;
            advance();
        }
    }

    static bool is_octal(char c) { return c >= '0' && c <= '7'; }

    // Reads up to `max` digits in `base` after the current position (`ahead` bytes on);
    // returns the number of digits read, at least `min`, or 0 when fewer are present.
    std::size_t digits(std::size_t ahead, std::size_t min, std::size_t max, int base,
                       std::uint32_t& value) const {
        // Accumulates digits until it meets a non-digit, the end of the text or the maximum; with
        // min 3, "\12" yields 0, so the caller falls back, while "\101" yields 3 with value 65.
        std::size_t n = 0;
        value = 0;
        while (n < max) {
            char c = peek(ahead + n);
            int v = base == 16 ? hex_digit_value(c) : (is_octal(c) ? c - '0' : -1);
            if (v < 0 || at_end(ahead + n)) break;
            value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(v);
            ++n;
        }
        return n >= min ? n : 0;
    }

    // Decodes one escape starting at the backslash into `out`. False after a failure.
    bool read_escape(std::string& out, EscapeStyle escapes) {
        // Errors are reported at the backslash.
        const std::uint32_t line = line_, column = column_;
        const char e = peek(1);
        std::uint32_t value = 0;
        std::size_t n = 0;
        auto code_point = [&](std::size_t length) {
            if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
                fail("Invalid unicode escape", line, column);
                return false;
            }
            append_utf8(out, value);
            advance(length);
            return true;
        };
        switch (escapes) {
            case EscapeStyle::Postgres:
                // Postgres octal takes one to three digits and keeps only the low byte: "\777" is
                // 511, which is written as the single byte 0xFF.
                if ((n = digits(1, 1, 3, 8, value)) > 0) {
                    out += static_cast<char>(value & 0xFF);
                    advance(1 + n);
                    return true;
                }
                // \x takes one or two hex digits as a raw byte; "\x" with no digit falls through
                // to the generic case and yields 'x'.
                if (e == 'x' && (n = digits(2, 1, 2, 16, value)) > 0) {
                    out += static_cast<char>(value);
                    advance(2 + n);
                    return true;
                }
                if (e == 'u' || e == 'U') {
                    const std::size_t want = e == 'u' ? 4 : 8;
                    if (digits(2, want, want, 16, value) == 0) {
                        fail("Invalid unicode escape", line, column);
                        return false;
                    }
                    return code_point(2 + want);
                }
                break;
            case EscapeStyle::Snowflake:
                // Snowflake octal and hex need exact widths (3 and 2) and are read as code points,
                // so "\101" gives 'A'; shorter runs fall through to the generic letters.
                if (digits(1, 3, 3, 8, value) > 0) return code_point(4);
                if (e == 'x' && digits(2, 2, 2, 16, value) > 0) return code_point(4);
                if (e == 'u' && digits(2, 4, 4, 16, value) > 0) return code_point(6);
                break;
            case EscapeStyle::Spark:
                if (e == 'u' && digits(2, 4, 4, 16, value) > 0) return code_point(6);
                // The first digit must be 0 or 1, so a three-digit octal escape here stays within
                // 0 to 127 (\177).
                if ((e == '0' || e == '1') && digits(1, 3, 3, 8, value) > 0) return code_point(4);
                // \% and \_ keep their backslash, so a LIKE pattern still sees an escaped
                // wildcard.
                if (e == '%' || e == '_') {
                    out += '\\';
                    out += e;
                    advance(2);
                    return true;
                }
                if (e == 'Z') {
                    out += '\x1A';
                    advance(2);
                    return true;
                }
                break;
            case EscapeStyle::None: break;
        }
        // The fallback for every style: common C letters decode, and any other character stands
        // for itself, so "\q" gives q, "\\" a backslash and "\'" a quote.
        char decoded = e;
        switch (e) {
            case 'n': decoded = '\n'; break;
            case 't': decoded = '\t'; break;
            case 'r': decoded = '\r'; break;
            case 'b': decoded = '\b'; break;
            case 'f':
                // Spark has no form-feed escape: \f is a plain f there.
                if (escapes != EscapeStyle::Spark) decoded = '\f';
                break;
            case '0': decoded = '\0'; break;
            default: break;
        }
        out += decoded;
        advance(2);
        return true;
    }

    // $$...$$ or $tag$...$tag$; returns nothing (and no error) when '$' starts no string.
    std::optional<Token> read_dollar_string() {
        const std::size_t begin = pos_;
        // The tag runs until the next '$' or the first character that cannot appear in an
        // identifier.
        std::size_t end_of_tag = 1;
        while (!at_end(end_of_tag) && is_ident_part(peek(end_of_tag)) && peek(end_of_tag) != '$') {
            ++end_of_tag;
        }
        // Not a dollar string when no '$' ends the tag or when the tag starts with a digit, so
        // "$1" goes to the symbol table; "$$" has an empty tag (end_of_tag == 1).
        if (peek(end_of_tag) != '$' || (end_of_tag > 1 && is_digit(peek(1)))) return std::nullopt;
        const std::string_view tag = text_.substr(pos_, end_of_tag + 1);
        Token t = start_token(TokenKind::String);
        advance(tag.size());
        // The body runs to the first reappearance of the same delimiter, with no escapes or
        // doubling: "$a$x$$y$a$" holds "x$$y".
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
    // pos_ is a byte offset; line_ and column_ are 1-based and change only through advance.
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t column_ = 1;
    // Empty means no failure; fail sets it, and run checks it after each skip and each token.
    std::string error_;
};

}  // namespace

// Builds a fresh Lexer for each call, so no position or error carries over between tokenizations.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view text, Dialect dialect) {
    return Lexer(text, dialect).run();
}

}  // namespace tarvix::sql
