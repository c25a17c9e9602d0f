/*
 * Builds the canonical text of data type names from tokens. parse_type_in_parens copies everything
 * up to the parenthesis that closes a CAST. parse_colon_cast reads the narrower x::type grammar
 * and returns a Cast node with the type as its text and the value as its kid. balanced_suffix
 * copies bracketed suffixes. Each of them threads the previously appended token through
 * append_type_token, which uses it to decide spacing.
 */
#include <initializer_list>

#include "sql/src/expr/parser_internal.hpp"

// The expression parser: data type names.

namespace tarvix::sql::detail {

bool Parser::wordish(const Token& t) {
    // These kinds act as words for spacing: names, numbers and strings.
    return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdent ||
           t.kind == TokenKind::Number || t.kind == TokenKind::String;
}

// Joins type tokens canonically: DECIMAL(10, 2), ARRAY<INT>, INT[], TIMESTAMP WITH TIME ZONE.
// Any other pair of tokens gets a space, so symbols never fuse into a new token ("/" "*").
void Parser::append_type_token(std::string& out, const Token& t, const Token* prev) {
    auto is = [](const Token& token, std::initializer_list<Sym> syms) {
        for (Sym s : syms) {
            if (token.is_symbol(s)) return true;
        }
        return false;
    };
    // DECIMAL ( 10 , 2 ) becomes "DECIMAL(10, 2)". "(" after a word is tight, "10" after "(" is
    // tight, "," is tight, "2" after "," gets a space and ")" is tight. ARRAY < INT > becomes
    // "ARRAY<INT>".
    const bool tight = prev == nullptr || is(*prev, {Sym::LeftParen, Sym::LeftBracket}) ||
                       (prev->is_symbol(Sym::Less) && wordish(t)) ||
                       is(t, {Sym::RightParen, Sym::RightBracket, Sym::Comma}) ||
                       (is(t, {Sym::LeftParen, Sym::LeftBracket, Sym::Less}) && wordish(*prev)) ||
                       (is(t, {Sym::Greater, Sym::ShiftRight}) &&
                        (wordish(*prev) || is(*prev, {Sym::Greater, Sym::ShiftRight,
                                                      Sym::RightParen, Sym::RightBracket})));
    if (!tight) out += ' ';
    out += t.raw;
}

// CAST(x AS type): the type runs to the parenthesis that closes the CAST.
bool Parser::parse_type_in_parens(std::string& out) {
    if (!is_name(peek())) {
        fail_expected("a data type name");
        return false;
    }
    const Token* prev = nullptr;
    // Depth counts parentheses inside the type. In CAST(x AS DECIMAL(10, 2)), the inner ")" brings
    // depth back to zero, and the next ")" ends the type.
    int depth = 0;
    while (true) {
        const Token& t = peek();
        if (t.kind == TokenKind::Eof) {
            fail_expected(spelling(Sym::RightParen));
            return false;
        }
        if (t.is_symbol(Sym::LeftParen)) ++depth;
        if (t.is_symbol(Sym::RightParen)) {
            // The closing parenthesis is not consumed and is left for the CAST parser.
            if (depth == 0) return true;
            --depth;
        }
        append_type_token(out, t, prev);
        prev = &next();
    }
}

// x::type: a name, known multi-word continuations, then (..), <..> and [] suffixes.
Expr Parser::parse_colon_cast(Expr value) {
    Expr node = make_node(Kind::Cast);
    node->flags |= flag::CastColons;
    if (!is_name(peek())) return fail_expected("a data type name");
    std::string& type = node->text;
    const Token* prev = nullptr;
    auto take = [&] {
        append_type_token(type, peek(), prev);
        prev = &next();
    };
    // The first take guarantees prev is non-null for the checks below.
    take();
    while (peek().is_symbol(Sym::Dot) && is_name(peek(1))) take(), take();
    static constexpr std::array<std::string_view, 6> kContinuations{"PRECISION", "VARYING", "WITH",
                                                                    "WITHOUT",   "TIME",    "ZONE"};
    // Continuation words extend names such as DOUBLE PRECISION or TIMESTAMP WITH TIME ZONE. TIME
    // is taken only directly after WITH or WITHOUT.
    while (
        is_one_of(peek(), kContinuations) &&
        !(peek().is_keyword("TIME") && !prev->is_keyword("WITH") && !prev->is_keyword("WITHOUT"))) {
        take();
    }
    if (!balanced_suffix(type, prev, Sym::LeftParen, Sym::RightParen)) return nullptr;
    // Angle brackets are copied only after ARRAY, MAP or STRUCT, so in `x::INT < 5` the "<" stays
    // a comparison.
    if (peek().is_symbol(Sym::Less) &&
        (prev->is_keyword("ARRAY") || prev->is_keyword("MAP") || prev->is_keyword("STRUCT"))) {
        if (!balanced_suffix(type, prev, Sym::Less, Sym::Greater)) return nullptr;
    }
    // Array suffixes are `[]` or `[n]` with a numeric n. A bracket holding anything else is left
    // for the operator loop as a subscript.
    while (feature(kSubscripts) && peek().is_symbol(Sym::LeftBracket) &&
           (peek(1).is_symbol(Sym::RightBracket) ||
            (peek(1).kind == TokenKind::Number && peek(2).is_symbol(Sym::RightBracket)))) {
        while (!peek().is_symbol(Sym::RightBracket)) take();
        take();
    }
    node->kids.push_back(std::move(value));
    return node;
}

// Copies a balanced open..close run when the next token opens one; ">>" closes twice.
bool Parser::balanced_suffix(std::string& out, const Token*& prev, Sym open, Sym close) {
    // When no suffix starts here there is nothing to copy, and that counts as success.
    if (!peek().is_symbol(open)) return true;
    int depth = 0;
    do {
        const Token& t = peek();
        if (t.kind == TokenKind::Eof) {
            fail_expected(spelling(close));
            return false;
        }
        if (t.is_symbol(open)) ++depth;
        if (t.is_symbol(close)) --depth;
        // The lexer reads ">>" as one token, so it closes two levels: ARRAY<ARRAY<INT>> ends with
        // depth 2 going to 0.
        if (open == Sym::Less && t.is_symbol(Sym::ShiftRight)) depth -= 2;
        // A close below zero is an error, for example when ">>" arrives with only one "<" open.
        if (depth < 0) {
            fail_expected(spelling(close));
            return false;
        }
        append_type_token(out, t, prev);
        prev = &next();
    } while (depth > 0);
    return true;
}

}  // namespace tarvix::sql::detail
