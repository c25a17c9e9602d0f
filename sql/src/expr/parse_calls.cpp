/*
 * Parses function calls from their opening parenthesis through any trailing clauses, and also
 * parses lambdas and OVER window specifications. parse_call and finish_call both lead to
 * parse_arguments, which reads comma-separated arguments and an optional ORDER BY before the
 * closing parenthesis. parse_call_suffix then appends IGNORE/RESPECT NULLS text, WITHIN GROUP,
 * FILTER and OVER, in that fixed order, so these follow the arguments among the call's kids. Every
 * method returns null on failure. The lambda readers also return null, with error_ left empty,
 * when no lambda starts at the current position, so callers tell "not here" from "failed" by
 * checking error_.
 */
#include "sql/src/expr/parser_internal.hpp"

// The expression parser: function calls, windows and lambdas.

namespace tarvix::sql::detail {

// The name has already been read and the current token is the opening parenthesis.
Expr Parser::parse_call(std::vector<Ident> name) {
    next();  // (
    Expr call = make_node(Kind::Function);
    call->idents = std::move(name);
    if (accept_keyword("DISTINCT")) {
        call->flags |= flag::Distinct;
    } else if (accept_keyword("ALL")) {
        call->flags |= flag::All;
    }
    // Only DISTINCT forbids an empty list: f(ALL) still returns a call here, with just the All
    // flag set.
    if (!call->has(flag::Distinct) && peek().is_symbol(Sym::RightParen)) {
        next();
        return parse_call_suffix(std::move(call));
    }
    // Checked before parse_arguments takes ownership of the call. Any DISTINCT or ALL flag already
    // set rules out a keyword argument.
    const bool keyword_argument = takes_keyword_argument(*call);
    Expr parsed = parse_arguments(std::move(call));
    if (parsed && keyword_argument) mark_keyword_argument(*parsed);
    return parsed;
}

// DATEADD(day, 1, x): a bare first argument names a date part, not a column.
void Parser::mark_keyword_argument(Node& call) const {
    // Without a dialect unit list, any unquoted identifier first among two or more arguments
    // becomes a keyword. With a unit list, the call must have exactly three arguments and its
    // first name must be one of the units. Example: DATEADD(day, 1, x) qualifies when "day" is
    // listed.
    const std::size_t args = argument_count(call);
    if (args < 2 || call.kids[0]->kind != Kind::Identifier) return;
    const Ident& first = call.kids[0]->idents[0];
    if (first.quote != 0) return;
    const auto units = dialect_info(d_).keyword_argument_calls.units;
    if (!units.empty() && (args != 3 || !is_one_of(first.value, units))) return;
    // The identifier node is replaced by a Keyword node that holds the same text, so the name is
    // no longer read as a column.
    call.kids[0] = make_node(Kind::Keyword, first.value);
}

// Only a one-part, unquoted name with no flags set is looked up in the dialect's list of such
// calls.
bool Parser::takes_keyword_argument(const Node& call) const {
    if (call.idents.size() != 1 || call.idents[0].quote != 0 || call.flags != 0) return false;
    return is_one_of(call.idents[0].value, dialect_info(d_).keyword_argument_calls.names);
}

// Continues an ordinary call whose first argument is already parsed.
Expr Parser::finish_call(std::vector<Ident> name, Expr first) {
    // Used when POSITION, SUBSTRING or TRIM turn out to have plain call syntax. After the first
    // argument, a comma continues the list; anything else must be the closing parenthesis, so
    // ORDER BY is not read after a lone first argument here.
    Expr call = make_node(Kind::Function);
    call->idents = std::move(name);
    call->kids.push_back(std::move(first));
    if (accept_symbol(Sym::Comma)) return parse_arguments(std::move(call));
    if (!expect_symbol(Sym::RightParen)) return nullptr;
    return parse_call_suffix(std::move(call));
}

// Requires at least one argument. An ORDER BY inside the parentheses becomes one ArgOrderBy kid
// placed after all arguments.
Expr Parser::parse_arguments(Expr call) {
    do {
        Expr arg = parse_argument();
        if (!arg) return nullptr;
        call->kids.push_back(std::move(arg));
    } while (accept_symbol(Sym::Comma));
    if (peek().is_keyword("ORDER") && peek(1).is_keyword("BY")) {
        next(), next();
        Expr order = make_node(Kind::ArgOrderBy);
        if (!parse_order_items(*order)) return nullptr;
        call->kids.push_back(std::move(order));
    }
    if (!expect_symbol(Sym::RightParen)) return nullptr;
    return parse_call_suffix(std::move(call));
}

// Alternatives are tried in this order: bare *, qualified wildcard, named argument, keyword
// lambda, arrow lambda, then an ordinary expression.
Expr Parser::parse_argument() {
    const Token& t = peek();
    // * counts as a wildcard only when ")" or "," follows it, as in COUNT(*).
    if (t.is_symbol(Sym::Star) &&
        (peek(1).is_symbol(Sym::RightParen) || peek(1).is_symbol(Sym::Comma))) {
        next();
        return make_node(Kind::Wildcard);
    }
    if (is_name(t)) {
        std::size_t n = 1;
        while (peek(n).is_symbol(Sym::Dot) && is_name(peek(n + 1))) n += 2;
        if (peek(n).is_symbol(Sym::Dot) && peek(n + 1).is_symbol(Sym::Star)) {
            Expr node = make_node(Kind::QualifiedWildcard);
            for (std::size_t i = 0; i < n; i += 2) {
                node->idents.push_back(ident_of(next()));
                next();  // "." (the last one precedes *)
            }
            next();  // *
            return node;
        }
        const Token& after = peek(1);
        // Each form of named argument is accepted only where the dialect enables it. The arrow or
        // := token is kept in text as written.
        if ((after.is_symbol(Sym::FatArrow) && feature(kArrowNamedArgs)) ||
            (after.is_symbol(Sym::ColonEquals) && feature(kAssignNamedArgs))) {
            Expr node = make_node(Kind::NamedArgument);
            node->idents.push_back(ident_of(next()));
            node->text = std::string(next().raw);
            Expr value = parse_expr(0);
            if (!value) return nullptr;
            node->kids.push_back(std::move(value));
            return node;
        }
    }
    if (feature(kKeywordLambdas)) {
        // A null result with error_ set means a lambda started but failed. A null result with
        // error_ empty falls through to the next alternative.
        if (Expr lambda = parse_keyword_lambda(); lambda || !error_.empty()) return lambda;
    }
    if (feature(kLambdas)) {
        if (Expr lambda = parse_lambda(); lambda || !error_.empty()) return lambda;
    }
    return parse_expr(0);
}

// lambda x: body or lambda x, y: body; returns null without an error when no lambda starts here.
Expr Parser::parse_keyword_lambda() {
    // Nothing is consumed until the whole head is confirmed. For LAMBDA x, y: the scan stops at i
    // = 3, with y at peek(3) and ":" at peek(4). The loop then reads j = 1 and j = 3, taking x and
    // y together with the separator after each.
    if (!peek().is_keyword("LAMBDA")) return nullptr;
    std::size_t i = 1;
    while (peek(i).kind == TokenKind::Word && peek(i + 1).is_symbol(Sym::Comma)) i += 2;
    if (!(peek(i).kind == TokenKind::Word && peek(i + 1).is_symbol(Sym::Colon))) return nullptr;
    Expr node = make_node(Kind::Lambda);
    node->flags |= flag::KeywordLambda;
    next();  // lambda
    for (std::size_t j = 1; j <= i; j += 2) {
        node->idents.push_back(ident_of(next()));
        next();  // "," or ":"
    }
    Expr body = parse_expr(0);
    if (!body) return nullptr;
    node->kids.push_back(std::move(body));
    return node;
}

// x -> body or (x, y) -> body; returns null without an error when no lambda starts here.
Expr Parser::parse_lambda() {
    // The node is built before the shape is known and is simply dropped when no lambda matches,
    // since no tokens were consumed by then.
    Expr node = make_node(Kind::Lambda);
    std::size_t n = 0;
    if (peek().kind == TokenKind::Word && peek(1).is_symbol(Sym::Arrow)) {
        n = 1;
    } else if (peek().is_symbol(Sym::LeftParen)) {
        // For (x, y) -> body the scan ends at i = 3, and n = 5 covers "(", x, ",", y and ")". The
        // loop below consumes all five tokens but keeps only the words as parameters.
        std::size_t i = 1;
        while (peek(i).kind == TokenKind::Word && (peek(i + 1).is_symbol(Sym::Comma))) i += 2;
        if (!(peek(i).kind == TokenKind::Word && peek(i + 1).is_symbol(Sym::RightParen) &&
              peek(i + 2).is_symbol(Sym::Arrow))) {
            return nullptr;
        }
        node->flags |= flag::Parenthesized;
        n = i + 2;
    } else {
        return nullptr;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Token& t = next();
        if (t.kind == TokenKind::Word) node->idents.push_back(ident_of(t));
    }
    next();  // ->
    Expr body = parse_expr(0);
    if (!body) return nullptr;
    node->kids.push_back(std::move(body));
    // Applies only to a single unparenthesized parameter. x -> x + 1 stays a lambda because the
    // body names x, while j -> '$.a' becomes a binary node.
    if (feature(kJsonArrows) && !node->has(flag::Parenthesized) &&
        !mentions(*node->body(), node->idents[0].value)) {
        // JSON access is spelt with the same arrow: j -> '$.a' names no parameter.
        return make_binary(make_identifier(std::move(node->idents[0])), "->",
                           std::move(node->body()));
    }
    return node;
}

// Visits the whole body and compares only the first part of each identifier, with case-sensitive
// equality. For example, a.x mentions a but not x.
bool Parser::mentions(Node& body, const std::string& name) {
    bool found = false;
    walk_post_order(body, [&](Node& n) {
        if (n.kind == Kind::Identifier && n.idents[0].value == name) found = true;
    });
    return found;
}

// Each clause is optional, but the clauses are recognized only in this order; a FILTER written
// before WITHIN GROUP is left unread.
Expr Parser::parse_call_suffix(Expr call) {
    if (feature(kNullsTreatment) && (peek().is_keyword("IGNORE") || peek().is_keyword("RESPECT")) &&
        peek(1).is_keyword("NULLS")) {
        // The text becomes "IGNORE NULLS" or "RESPECT NULLS", with the first keyword upper-cased
        // from its raw spelling.
        call->text = upper(next().raw) + " NULLS";
        next();
    }
    if (peek().is_keyword("WITHIN") && peek(1).is_keyword("GROUP")) {
        next(), next();
        if (!expect_symbol(Sym::LeftParen) || !expect_keyword("ORDER") || !expect_keyword("BY")) {
            return nullptr;
        }
        Expr group = make_node(Kind::WithinGroup);
        if (!parse_order_items(*group) || !expect_symbol(Sym::RightParen)) return nullptr;
        call->kids.push_back(std::move(group));
    }
    // FILTER is taken only when "(" follows it; otherwise the token is left for the caller.
    if (feature(kFilterClause) && peek().is_keyword("FILTER") &&
        peek(1).is_symbol(Sym::LeftParen)) {
        next(), next();
        if (!expect_keyword("WHERE")) return nullptr;
        Expr condition = parse_expr(0);
        if (!condition || !expect_symbol(Sym::RightParen)) return nullptr;
        Expr filter = make_node(Kind::FilterClause);
        filter->kids.push_back(std::move(condition));
        call->kids.push_back(std::move(filter));
    }
    if (accept_keyword("OVER")) {
        Expr over = parse_over();
        if (!over) return nullptr;
        call->kids.push_back(std::move(over));
    }
    return call;
}

// OVER name gives a node with one ident and no Spec flag. A parenthesized specification sets Spec,
// and its clauses must come in the order PARTITION BY, ORDER BY, then frame.
Expr Parser::parse_over() {
    Expr over = make_node(Kind::Over);
    if (is_name(peek())) {
        over->idents.push_back(ident_of(next()));
        return over;
    }
    if (!expect_symbol(Sym::LeftParen)) return nullptr;
    over->flags |= flag::Spec;
    const Token& t = peek();
    // A leading name that is not one of the clause keywords is read as the window this
    // specification builds on.
    if (is_name(t) && !t.is_keyword("PARTITION") && !t.is_keyword("ORDER") &&
        !t.is_keyword("ROWS") && !t.is_keyword("RANGE") && !t.is_keyword("GROUPS")) {
        over->idents.push_back(ident_of(next()));
    }
    if (peek().is_keyword("PARTITION")) {
        next();
        if (!expect_keyword("BY")) return nullptr;
        Expr partition = make_node(Kind::PartitionBy);
        if (!parse_list_into(*partition)) return nullptr;
        over->kids.push_back(std::move(partition));
    }
    if (peek().is_keyword("ORDER")) {
        next();
        if (!expect_keyword("BY")) return nullptr;
        Expr order = make_node(Kind::OrderBy);
        if (!parse_order_items(*order)) return nullptr;
        over->kids.push_back(std::move(order));
    }
    if (peek().is_keyword("ROWS") || peek().is_keyword("RANGE") || peek().is_keyword("GROUPS")) {
        // The frame's text is ROWS, RANGE or GROUPS, upper-cased. A BETWEEN frame gets two bound
        // kids, start then end; any other frame gets one.
        Expr frame = make_node(Kind::WindowFrame, upper(next().raw));
        if (accept_keyword("BETWEEN")) {
            frame->flags |= flag::Between;
            Expr start = parse_frame_bound();
            if (!start || !expect_keyword("AND")) return nullptr;
            Expr end = parse_frame_bound();
            if (!end) return nullptr;
            frame->kids.push_back(std::move(start));
            frame->kids.push_back(std::move(end));
        } else {
            Expr start = parse_frame_bound();
            if (!start) return nullptr;
            frame->kids.push_back(std::move(start));
        }
        over->kids.push_back(std::move(frame));
    }
    if (!expect_symbol(Sym::RightParen)) return nullptr;
    return over;
}

Expr Parser::parse_frame_bound() {
    if (accept_keyword("UNBOUNDED")) {
        if (accept_keyword("PRECEDING")) return make_node(Kind::FrameBound, "UNBOUNDED PRECEDING");
        if (accept_keyword("FOLLOWING")) return make_node(Kind::FrameBound, "UNBOUNDED FOLLOWING");
        return fail_expected("PRECEDING or FOLLOWING");
    }
    if (accept_keyword("CURRENT")) {
        if (!expect_keyword("ROW")) return nullptr;
        return make_node(Kind::FrameBound, "CURRENT ROW");
    }
    // The offset is parsed with the AND group's precedence as its floor, so in BETWEEN 1 PRECEDING
    // AND CURRENT ROW it stops before the AND that separates the bounds.
    Expr offset = parse_expr(prec(OpGroup::And));
    if (!offset) return nullptr;
    Expr bound;
    if (accept_keyword("PRECEDING")) {
        bound = make_node(Kind::FrameBound, "PRECEDING");
    } else if (accept_keyword("FOLLOWING")) {
        bound = make_node(Kind::FrameBound, "FOLLOWING");
    } else {
        return fail_expected("PRECEDING or FOLLOWING");
    }
    bound->kids.push_back(std::move(offset));
    return bound;
}

// Requires at least one item. Direction and NULLS placement are stored only as flags on each
// OrderItem, and NULLS without FIRST or LAST fails the whole list.
bool Parser::parse_order_items(Node& into) {
    do {
        Expr value = parse_expr(0);
        if (!value) return false;
        Expr item = make_node(Kind::OrderItem);
        item->kids.push_back(std::move(value));
        if (accept_keyword("ASC")) {
            item->flags |= flag::Asc;
        } else if (accept_keyword("DESC")) {
            item->flags |= flag::Desc;
        }
        if (accept_keyword("NULLS")) {
            if (accept_keyword("FIRST")) {
                item->flags |= flag::NullsFirst;
            } else if (accept_keyword("LAST")) {
                item->flags |= flag::NullsLast;
            } else {
                fail_expected("FIRST or LAST");
                return false;
            }
        }
        into.kids.push_back(std::move(item));
    } while (accept_symbol(Sym::Comma));
    return true;
}

}  // namespace tarvix::sql::detail
