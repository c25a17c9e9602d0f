/*
 * Parses an expression's text into a tree. parse_expression tokenizes the text and runs
 * Parser::parse_single, which requires the tokens to hold exactly one expression. parse_expr is
 * the recursion point: it takes a depth-guard level, reads a prefix form through parse_prefix,
 * then lets continue_expr apply the following operators. Prefix forms are literals, names and
 * calls, parenthesised forms, unary operators and, per dialect feature, array and struct literals.
 * Failures are recorded once in error_ and travel upward as null.
 */
#include "sql/src/expr/parser.hpp"

#include "sql/src/expr/lexer.hpp"
#include "sql/src/expr/parser_internal.hpp"

// The expression parser: expressions, lists and prefix forms.

namespace tarvix::sql::detail {

std::expected<Expr, ParseError> Parser::parse_single() {
    Expr e = parse_expr(0);
    // error_ holds the message from the first recorded failure or from the depth guard.
    if (!e) return std::unexpected(ParseError{error_});
    // Input such as "a b" parses a, stops at b and reports trailing input starting at `b`.
    if (peek().kind != TokenKind::Eof) {
        return std::unexpected(ParseError{std::string(kTrailingInputPrefix) + " starting at `" +
                                          std::string(peek().raw) +
                                          "`; expected a single expression"});
    }
    return e;
}

Expr Parser::parse_expr(int min_prec) {
    // Each level of parse_expr counts toward kMaxParseDepth, and beyond it the parse returns null.
    DepthGuard guard(*this);
    if (!guard.ok()) return nullptr;
    Expr lhs = parse_prefix();
    if (!lhs) return nullptr;
    return continue_expr(std::move(lhs), min_prec);
}

// Appends one or more comma-separated expressions to node.kids.
bool Parser::parse_list_into(Node& node) {
    // At least one expression is read, so an empty list fails.
    do {
        Expr item = parse_expr(0);
        if (!item) return false;
        node.kids.push_back(std::move(item));
    } while (accept_symbol(Sym::Comma));
    return true;
}

Expr Parser::parse_prefix() {
    const Token& t = peek();
    switch (t.kind) {
        case TokenKind::Number: return make_node(Kind::Number, std::string(next().raw));
        case TokenKind::String: return parse_string();
        case TokenKind::HexString: return make_node(Kind::HexString, next().value);
        case TokenKind::Word:
        case TokenKind::QuotedIdent: return parse_word();
        case TokenKind::Eof: return fail_expected("an expression");
        // Symbol tokens fall through to the checks below.
        case TokenKind::Symbol: break;
    }
    if (t.is_symbol(Sym::LeftParen)) return parse_parenthesized();
    // The operand is parsed at the Unary level, so only tighter operators join it.
    if (t.is_symbol(Sym::Minus) || t.is_symbol(Sym::Plus) || t.is_symbol(Sym::Tilde)) {
        std::string op(next().raw);
        return parse_unary(std::move(op), OpGroup::Unary);
    }
    // PostgreSQL's square root and absolute value take as operand everything that binds tighter
    // than its other operators: |/ 16 + 9 is 5.
    if (t.is_symbol(Sym::PipeSlash) || t.is_symbol(Sym::At)) {
        std::string op(next().raw);
        return parse_unary(std::move(op), OpGroup::Other);
    }
    // Spark's !x is NOT x, at the same level: !a = b negates the comparison.
    if (t.is_symbol(Sym::Bang)) {
        next();
        return parse_unary("NOT", OpGroup::Not);
    }
    // "[" starts an array only in dialects with bracket arrays, and otherwise it is an error here.
    if (t.is_symbol(Sym::LeftBracket) && feature(kBracketArrays)) {
        next();
        return parse_array_items(make_node(Kind::Array));
    }
    if (t.is_symbol(Sym::LeftBrace) && feature(kBraceStructs)) return parse_struct();
    return fail_expected("an expression");
}

Expr Parser::parse_unary(std::string op, OpGroup operand_binding) {
    // The operand binding chooses how much of the following text the operand takes.
    Expr operand = parse_expr(prec(operand_binding));
    if (!operand) return nullptr;
    Expr node = make_node(Kind::Unary, std::move(op));
    node->kids.push_back(std::move(operand));
    return node;
}

Expr Parser::parse_string() {
    const Token& t = next();
    Expr node = make_node(Kind::String, t.value);
    if (t.national) node->flags |= flag::National;
    // Spark reads adjacent literals as one: 'it' 's' is "its".
    bool joined = false;
    // Adjacent literals are joined only in dialects with kAdjacentStrings.
    while (feature(kAdjacentStrings) && peek().kind == TokenKind::String) {
        node->text += next().value;
        joined = true;
    }
    // DoubleQuoted is set only for a lone double-quoted literal, and joining drops it.
    if (t.quote == '"' && !joined) node->flags |= flag::DoubleQuoted;
    return node;
}

Expr Parser::parse_array_items(Expr node) {
    // `[]` yields an empty node, and otherwise one or more items must be followed by "]".
    if (!accept_symbol(Sym::RightBracket)) {
        if (!parse_list_into(*node) || !expect_symbol(Sym::RightBracket)) return nullptr;
    }
    return node;
}

Expr Parser::parse_struct() {
    next();  // {
    Expr node = make_node(Kind::Struct);
    // `{}` yields a struct with no fields.
    if (accept_symbol(Sym::RightBrace)) return node;
    do {
        const Token& key = peek();
        Expr field;
        // A string key sets KeyIsString, while a name key keeps its quote character.
        if (key.kind == TokenKind::String) {
            field = make_node(Kind::StructField, key.value);
            field->flags |= flag::KeyIsString;
        } else if (is_name(key)) {
            field = make_node(Kind::StructField, ident_of(key).value);
            field->quote = key.quote;
        } else {
            return fail_expected("a struct field name");
        }
        // The key is consumed only after it has been classified.
        next();
        if (!expect_symbol(Sym::Colon)) return nullptr;
        Expr value = parse_expr(0);
        if (!value) return nullptr;
        field->kids.push_back(std::move(value));
        node->kids.push_back(std::move(field));
    } while (accept_symbol(Sym::Comma));
    if (!expect_symbol(Sym::RightBrace)) return nullptr;
    return node;
}

Expr Parser::parse_parenthesized() {
    next();  // (
    // A parenthesised SELECT becomes a Subquery wrapping the query.
    if (peek().is_keyword("SELECT")) {
        Expr query = parse_select();
        if (!query || !expect_symbol(Sym::RightParen)) return nullptr;
        Expr node = make_node(Kind::Subquery);
        node->kids.push_back(std::move(query));
        return node;
    }
    Expr first = parse_expr(0);
    if (!first) return nullptr;
    // A comma makes a Tuple of two or more items, which parse_overlaps relies on. `(a,)` fails
    // because an expression must follow each comma.
    if (peek().is_symbol(Sym::Comma)) {
        Expr tuple = make_node(Kind::Tuple);
        tuple->kids.push_back(std::move(first));
        while (accept_symbol(Sym::Comma)) {
            Expr item = parse_expr(0);
            if (!item) return nullptr;
            tuple->kids.push_back(std::move(item));
        }
        if (!expect_symbol(Sym::RightParen)) return nullptr;
        return tuple;
    }
    if (!expect_symbol(Sym::RightParen)) return nullptr;
    // A single expression is kept as Nested, so the parentheses stay visible in the tree.
    Expr node = make_node(Kind::Nested);
    node->kids.push_back(std::move(first));
    return node;
}

Expr Parser::parse_word() {
    const Token& t = peek();
    if (t.kind == TokenKind::Word) {
        // Keyword forms are tried first. A null return without a recorded error means the word is
        // not such a form, and a recorded error is passed up.
        if (Expr special = parse_keyword_form(t); special || !error_.empty()) return special;
        // Reserved words cannot be plain names, but quoted identifiers skip both checks.
        if (is_one_of(t, kReservedWords)) return fail_expected("an expression");
    }
    std::vector<Ident> parts{ident_of(next())};
    while (peek().is_symbol(Sym::Dot) && is_name(peek(1))) {
        next();
        parts.push_back(ident_of(next()));
    }
    // A name followed by "(" is a function call.
    if (peek().is_symbol(Sym::LeftParen)) return parse_call(std::move(parts));
    Expr node = make_node(parts.size() == 1 ? Kind::Identifier : Kind::CompoundIdentifier);
    node->idents = std::move(parts);
    return node;
}

}  // namespace tarvix::sql::detail

namespace tarvix::sql {

std::expected<Expr, ParseError> parse_expression(std::string_view text, Dialect dialect) {
    auto tokens = tokenize(text, dialect);
    if (!tokens) {
        // Tokenizer errors get the same prefix as parser errors.
        return std::unexpected(ParseError{std::string(kParserErrorPrefix) + tokens.error()});
    }
    return detail::Parser(*tokens, dialect).parse_single();
}

}  // namespace tarvix::sql
