/*
 * Turns the operators that follow an already parsed left operand into tree nodes, using precedence
 * climbing. continue_expr matches the next operator, which may be preceded by NOT. It stops once
 * that operator binds no tighter than min_prec. Otherwise it hands off to a helper picked by the
 * operator's form, and the node the helper returns becomes the new left operand. Right sides go
 * back through parse_expr with a precedence level, so tighter operators nest beneath them. Helpers
 * return null after the first failure is recorded, and a null left operand ends the loop.
 */
#include "sql/src/expr/parser_internal.hpp"

// The expression parser: operators after a left operand.

namespace tarvix::sql::detail {

// The operator loop: a left-deep chain is built here iteratively, whatever its length.
// Which operators exist and how tightly they bind is data (expr/operators.cpp).
Expr Parser::continue_expr(Expr lhs, int min_prec) {
    // A helper that fails returns null, which ends the loop and hands the null back to the caller.
    while (lhs) {
        const bool negated = peek().is_keyword("NOT");
        // With a leading NOT, the operator is looked up one token further on. NOT itself is only
        // consumed once every check below has passed.
        const auto match = match_operator(d_, rest(negated ? 1 : 0));
        if (!match) break;
        const Operator& op = *match->op;
        // In `x NOT = 1` the comparison cannot be negated, so the loop stops and leaves NOT
        // unconsumed for the caller.
        if (negated && !negatable(op.form)) break;
        // A path operator counts only when a name follows it. Otherwise the loop stops and leaves
        // the token where it is.
        if (op.form == OpForm::Path && !is_name(peek(1))) break;
        const int p = prec(op.group);
        // Stopping at equal precedence makes operators left-associative. In a - b - c, the first
        // minus parses its right side with min_prec equal to its own level, so the second minus
        // stops that parse. The outer loop then picks it up, giving (a - b) - c.
        if (p <= min_prec) break;
        if (negated) next();
        switch (op.form) {
            case OpForm::Binary:
                // Multi-token operators are consumed whole. Cast, Is, Collate, In and Between
                // consume one token, while Subscript, Path and Overlaps leave the operator token
                // for their helper to consume.
                skip(match->tokens);
                lhs = parse_binary_rhs(std::move(lhs), op.printed(), p, op.group);
                break;
            case OpForm::Cast:
                next();
                lhs = parse_colon_cast(std::move(lhs));
                break;
            case OpForm::Subscript: lhs = parse_subscript(std::move(lhs)); break;
            case OpForm::Path: lhs = parse_path(std::move(lhs)); break;
            case OpForm::Is:
                next();
                lhs = parse_is(std::move(lhs));
                break;
            case OpForm::Collate:
                next();
                lhs = parse_collate(std::move(lhs));
                break;
            case OpForm::AtTimeZone:
                skip(match->tokens);
                lhs = parse_at_time_zone(std::move(lhs));
                break;
            case OpForm::In:
                next();
                lhs = parse_in(std::move(lhs), negated);
                break;
            case OpForm::Between:
                next();
                lhs = parse_between(std::move(lhs), negated);
                break;
            case OpForm::Like:
                skip(match->tokens);
                lhs = parse_like(std::move(lhs), negated, op.text());
                break;
            case OpForm::NullTest: {
                // ISNULL and NOTNULL build the same IsTest "NULL" node that parse_is builds for IS
                // [NOT] NULL. The Negated flag is set only for NOTNULL.
                Expr test = make_node(Kind::IsTest, "NULL");
                if (next().is_keyword("NOTNULL")) test->flags |= flag::Negated;
                test->kids.push_back(std::move(lhs));
                lhs = std::move(test);
                break;
            }
            // parse_overlaps checks the left operand before it consumes the OVERLAPS keyword.
            case OpForm::Overlaps: lhs = parse_overlaps(std::move(lhs)); break;
        }
    }
    return lhs;
}

Expr Parser::parse_at_time_zone(Expr lhs) {
    // The zone is parsed at the operator's own level, so anything binding no tighter goes back to
    // the loop and takes this node as its left operand.
    Expr zone = parse_expr(prec(OpGroup::AtTimeZone));
    if (!zone) return nullptr;
    Expr node = make_node(Kind::AtTimeZone);
    node->kids.push_back(std::move(lhs));
    node->kids.push_back(std::move(zone));
    return node;
}

Expr Parser::parse_binary_rhs(Expr lhs, std::string_view op, int p, OpGroup group) {
    Expr rhs;
    // A comparison followed by ANY, ALL or SOME plus "(" takes a quantified right side, as in `x =
    // ANY (SELECT ...)`.
    if (group == OpGroup::Comparison &&
        (peek().is_keyword("ANY") || peek().is_keyword("ALL") || peek().is_keyword("SOME")) &&
        peek(1).is_symbol(Sym::LeftParen)) {
        rhs = parse_any_all();
    } else {
        // Left-associative: the right side only takes operators that bind tighter.
        rhs = parse_expr(p);
    }
    if (!rhs) return nullptr;
    return make_binary(std::move(lhs), std::string(op), std::move(rhs));
}

Expr Parser::parse_any_all() {
    // The node's text is the upper-cased quantifier word, which next() consumes here.
    Expr node = make_node(Kind::AnyAll, upper(next().raw));
    next();  // (
    // The parentheses hold either a sub-query or exactly one expression, never a list.
    Expr inner = peek().is_keyword("SELECT") ? parse_select() : parse_expr(0);
    if (!inner || !expect_symbol(Sym::RightParen)) return nullptr;
    node->kids.push_back(std::move(inner));
    return node;
}

Expr Parser::parse_is(Expr lhs) {
    // The NOT belongs to IS NOT and negates whichever branch follows.
    bool negated = accept_keyword("NOT");
    Expr node;
    if (accept_keyword("DISTINCT")) {
        // After DISTINCT, FROM is required, so `a IS DISTINCT b` fails at b.
        if (!expect_keyword("FROM")) return nullptr;
        // The right side is parsed at the Is level, so looser operators return to the loop.
        Expr rhs = parse_expr(prec(OpGroup::Is));
        if (!rhs) return nullptr;
        node = make_node(Kind::IsDistinctFrom);
        node->kids.push_back(std::move(lhs));
        node->kids.push_back(std::move(rhs));
    } else {
        const Token& t = peek();
        if (!(t.is_keyword("NULL") || t.is_keyword("TRUE") || t.is_keyword("FALSE") ||
              t.is_keyword("UNKNOWN"))) {
            return fail_expected("NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS");
        }
        // The node text is the upper-cased test word, so `x is true` gives IsTest "TRUE".
        node = make_node(Kind::IsTest, upper(next().raw));
        node->kids.push_back(std::move(lhs));
    }
    if (negated) node->flags |= flag::Negated;
    return node;
}

Expr Parser::parse_collate(Expr lhs) {
    const Token& t = peek();
    // A collation may be a name or a string literal, and the node text keeps the token's raw
    // spelling.
    if (!is_name(t) && t.kind != TokenKind::String) return fail_expected("a collation name");
    Expr node = make_node(Kind::Collate, std::string(next().raw));
    // Dotted parts are appended: `x COLLATE a.b` gives text "a.b". A dot that is not followed by a
    // name is left alone.
    while (peek().is_symbol(Sym::Dot) && is_name(peek(1))) {
        next();
        node->text += '.';
        node->text += next().raw;
    }
    node->kids.push_back(std::move(lhs));
    return node;
}

Expr Parser::parse_in(Expr lhs, bool negated) {
    // DuckDB's list form: x IN [1, 2], the empty list included.
    if (feature(kInBrackets) && accept_symbol(Sym::LeftBracket)) {
        Expr node = make_node(Kind::InList);
        node->kids.push_back(std::move(lhs));
        node->flags |= flag::Brackets;
        if (negated) node->flags |= flag::Negated;
        return parse_array_items(std::move(node));
    }
    // The parenthesised form needs at least one item, because parse_list_into does not accept
    // `()`.
    if (!expect_symbol(Sym::LeftParen)) return nullptr;
    Expr node;
    // `x IN (SELECT ...)` becomes InSubquery with kids left operand and query. A list becomes
    // InList with the left operand first and then the items.
    if (peek().is_keyword("SELECT")) {
        Expr query = parse_select();
        if (!query) return nullptr;
        node = make_node(Kind::InSubquery);
        node->kids.push_back(std::move(lhs));
        node->kids.push_back(std::move(query));
    } else {
        node = make_node(Kind::InList);
        node->kids.push_back(std::move(lhs));
        if (!parse_list_into(*node)) return nullptr;
    }
    if (!expect_symbol(Sym::RightParen)) return nullptr;
    if (negated) node->flags |= flag::Negated;
    return node;
}

Expr Parser::parse_between(Expr lhs, bool negated) {
    // Both bounds are parsed at the Pattern level, so only operators binding tighter than it are
    // taken into a bound. The separating AND must fall outside that.
    const int p = prec(OpGroup::Pattern);
    bool symmetric = false;
    // ASYMMETRIC is what BETWEEN means anyway.
    if (feature(kBetweenSymmetric)) {
        // SYMMETRIC sets a flag, while ASYMMETRIC is accepted and leaves no trace in the tree.
        symmetric = accept_keyword("SYMMETRIC");
        if (!symmetric) accept_keyword("ASYMMETRIC");
    }
    Expr low = parse_expr(p);
    if (!low || !expect_keyword("AND")) return nullptr;
    Expr high = parse_expr(p);
    if (!high) return nullptr;
    // The kids are always in the order operand, low bound, high bound.
    Expr node = make_node(Kind::Between);
    node->kids.push_back(std::move(lhs));
    node->kids.push_back(std::move(low));
    node->kids.push_back(std::move(high));
    if (negated) node->flags |= flag::Negated;
    if (symmetric) node->flags |= flag::Symmetric;
    return node;
}

// (start, end) OVERLAPS (start, end): both sides a pair, the right one written in place.
Expr Parser::parse_overlaps(Expr lhs) {
    // A pair is a Tuple of exactly two kids. A single parenthesised expression becomes Nested and
    // fails this check, and so does a triple.
    auto is_pair = [](const Expr& e) { return e && e->kind == Kind::Tuple && e->kids.size() == 2; };
    if (!is_pair(lhs)) return fail_expected("a pair (start, end) before OVERLAPS");
    next();  // OVERLAPS
    if (!peek().is_symbol(Sym::LeftParen)) return fail_expected("a pair (start, end)");
    // The right side is read with parse_parenthesized rather than parse_expr, so operators after
    // it are left to the loop, which applies them to the whole OVERLAPS node.
    Expr rhs = parse_parenthesized();
    if (!rhs) return nullptr;
    if (!is_pair(rhs)) return fail_expected("a pair (start, end) after OVERLAPS");
    return make_binary(std::move(lhs), "OVERLAPS", std::move(rhs));
}

// LIKE and its kin; `op` is the operator as printed ("SIMILAR TO").
Expr Parser::parse_like(Expr lhs, bool negated, std::string_view op) {
    const int p = prec(OpGroup::Pattern);
    // The quantified form needs the dialect feature plus ANY, ALL or SOME followed by "(".
    // Otherwise the pattern is an ordinary expression.
    const bool quantified =
        feature(kLikeQuantifiers) &&
        (peek().is_keyword("ANY") || peek().is_keyword("ALL") || peek().is_keyword("SOME")) &&
        peek(1).is_symbol(Sym::LeftParen);
    Expr pattern = quantified ? parse_pattern_list() : parse_expr(p);
    if (!pattern) return nullptr;
    // The node text is the operator as printed, for example "SIMILAR TO".
    Expr node = make_node(Kind::Like, std::string(op));
    node->kids.push_back(std::move(lhs));
    node->kids.push_back(std::move(pattern));
    // An ESCAPE expression becomes an optional third kid, and the Escape flag records that it is
    // there.
    if (accept_keyword("ESCAPE")) {
        Expr escape = parse_expr(p);
        if (!escape) return nullptr;
        node->kids.push_back(std::move(escape));
        node->flags |= flag::Escape;
    }
    if (negated) node->flags |= flag::Negated;
    return node;
}

// ANY (p1, p2, ...) after LIKE: a list of patterns, an array expression or a sub-query.
Expr Parser::parse_pattern_list() {
    Expr node = make_node(Kind::AnyAll, upper(next().raw));
    next();  // (
    // Without SELECT, the parentheses hold one or more expressions as kids, so a single array
    // expression is one kid.
    if (peek().is_keyword("SELECT")) {
        Expr query = parse_select();
        if (!query) return nullptr;
        node->kids.push_back(std::move(query));
    } else if (!parse_list_into(*node)) {
        return nullptr;
    }
    if (!expect_symbol(Sym::RightParen)) return nullptr;
    return node;
}

Expr Parser::parse_subscript(Expr base) {
    next();  // [
    Expr node = make_node(Kind::Subscript);
    node->kids.push_back(std::move(base));
    Expr lower;
    // The lower bound is skipped only when slices are enabled and ":" comes next. Without slices,
    // `x[:1]` fails inside parse_expr.
    if (!(feature(kSlices) && peek().is_symbol(Sym::Colon))) {
        lower = parse_expr(0);
        if (!lower) return nullptr;
    }
    // Kids after the base are the bounds that are present, and SliceLower and SliceUpper record
    // which ones. x[:3] gives kids base and 3 with Slice|SliceUpper, and x[1:] gives base and 1
    // with Slice|SliceLower.
    if (feature(kSlices) && accept_symbol(Sym::Colon)) {
        node->flags |= flag::Slice;
        if (lower) {
            node->flags |= flag::SliceLower;
            node->kids.push_back(std::move(lower));
        }
        if (!peek().is_symbol(Sym::RightBracket)) {
            Expr upper_bound = parse_expr(0);
            if (!upper_bound) return nullptr;
            node->flags |= flag::SliceUpper;
            node->kids.push_back(std::move(upper_bound));
        }
    } else {
        // A plain index gives exactly two kids, the base and the index.
        node->kids.push_back(std::move(lower));
    }
    if (!expect_symbol(Sym::RightBracket)) return nullptr;
    return node;
}

// Semi-structured access: v:key.sub[0]["x"].
Expr Parser::parse_path(Expr base) {
    Expr node = make_node(Kind::Path);
    node->kids.push_back(std::move(base));
    next();  // :
    Expr key = make_node(Kind::PathKey);
    // The name after ":" was already checked by continue_expr before this helper was called.
    key->idents.push_back(ident_of(next()));
    node->kids.push_back(std::move(key));
    // For v:key.sub[0]["x"] the kids are the base, PathKey key, PathKey sub, PathIndex 0 and
    // PathIndex "x".
    while (true) {
        if (peek().is_symbol(Sym::Dot) && is_name(peek(1))) {
            next();
            Expr k = make_node(Kind::PathKey);
            k->idents.push_back(ident_of(next()));
            node->kids.push_back(std::move(k));
        } else if (peek().is_symbol(Sym::LeftBracket)) {
            next();
            Expr index = parse_expr(0);
            if (!index || !expect_symbol(Sym::RightBracket)) return nullptr;
            Expr seg = make_node(Kind::PathIndex);
            seg->kids.push_back(std::move(index));
            node->kids.push_back(std::move(seg));
        } else {
            break;
        }
    }
    return node;
}

}  // namespace tarvix::sql::detail
