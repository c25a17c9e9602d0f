/*
 * Parses a SELECT sub-query into a Select node whose kids follow the order of its clauses. Those
 * are an optional TOP, one or more items, then optional From, Where, GroupBy, Having, OrderBy and
 * LIMIT. Clauses are looked for only in that fixed order, and a clause word met out of place is
 * left unconsumed for the caller. The dialect's top_limit setting decides whether TOP or LIMIT is
 * recognised. parse_alias consults the clause words and the reserved words, so keywords such as
 * FROM are never taken as aliases.
 */
#include "sql/src/expr/parser_internal.hpp"

// The expression parser: sub-queries: SELECT items FROM ... WHERE ... GROUP BY ... HAVING ....

namespace tarvix::sql::detail {
namespace {

// Words that end a select item or table name instead of being read as its alias.
constexpr std::array<std::string_view, 18> kClauseWords{
    "FROM",  "WHERE", "GROUP", "HAVING", "ORDER", "LIMIT",  "JOIN",      "INNER", "LEFT",
    "RIGHT", "FULL",  "CROSS", "ON",     "UNION", "EXCEPT", "INTERSECT", "OUTER", "WINDOW",
};

}  // namespace

Expr Parser::parse_select() {
    // Sub-queries nest through parse_expr, so they share the same depth limit.
    DepthGuard guard(*this);
    if (!guard.ok()) return nullptr;
    next();  // SELECT
    Expr select = make_node(Kind::Select);
    // DISTINCT sets a flag, while ALL is accepted and dropped.
    if (accept_keyword("DISTINCT")) {
        select->flags |= flag::Distinct;
    } else {
        accept_keyword("ALL");
    }
    // TOP is read only in top_limit dialects, either as a parenthesised expression or as a bare
    // number.
    if (dialect_info(d_).statement.top_limit && peek().is_keyword("TOP")) {
        next();
        Expr count = peek().is_symbol(Sym::LeftParen) ? parse_parenthesized() : parse_limit_value();
        if (!count) return nullptr;
        Expr top = make_node(Kind::Limit, "TOP");
        top->kids.push_back(std::move(count));
        select->kids.push_back(std::move(top));
    }
    // The item list needs at least one item.
    do {
        Expr item = parse_select_item();
        if (!item) return nullptr;
        select->kids.push_back(std::move(item));
    } while (accept_symbol(Sym::Comma));
    if (accept_keyword("FROM")) {
        Expr from = parse_from();
        if (!from) return nullptr;
        select->kids.push_back(std::move(from));
    }
    if (accept_keyword("WHERE")) {
        Expr where = make_node(Kind::Where);
        Expr condition = parse_expr(0);
        if (!condition) return nullptr;
        where->kids.push_back(std::move(condition));
        select->kids.push_back(std::move(where));
    }
    // GROUP must be followed by BY, or parsing fails.
    if (peek().is_keyword("GROUP")) {
        next();
        if (!expect_keyword("BY")) return nullptr;
        Expr group = make_node(Kind::GroupBy);
        if (!parse_list_into(*group)) return nullptr;
        select->kids.push_back(std::move(group));
    }
    if (accept_keyword("HAVING")) {
        Expr having = make_node(Kind::Having);
        Expr condition = parse_expr(0);
        if (!condition) return nullptr;
        having->kids.push_back(std::move(condition));
        select->kids.push_back(std::move(having));
    }
    if (peek().is_keyword("ORDER")) {
        next();
        if (!expect_keyword("BY")) return nullptr;
        Expr order = make_node(Kind::OrderBy);
        if (!parse_order_items(*order)) return nullptr;
        select->kids.push_back(std::move(order));
    }
    // In top_limit dialects LIMIT is not consumed here.
    if (!dialect_info(d_).statement.top_limit && accept_keyword("LIMIT")) {
        Expr count = parse_limit_value();
        if (!count) return nullptr;
        Expr limit = make_node(Kind::Limit, "LIMIT");
        limit->kids.push_back(std::move(count));
        select->kids.push_back(std::move(limit));
    }
    return select;
}

Expr Parser::parse_limit_value() {
    // Only a numeric literal is accepted, so any expression as a count fails here.
    if (peek().kind != TokenKind::Number) return fail_expected("a row count");
    return make_node(Kind::Number, std::string(next().raw));
}

// Reads an optional alias ([AS] name) into node.text / node.quote.
bool Parser::parse_alias(Node& node) {
    bool with_as = accept_keyword("AS");
    const Token& t = peek();
    // A quoted identifier is always taken as an alias. A bare word is taken only when it is
    // neither a clause word nor a reserved word, which is why `SELECT a FROM t` does not read FROM
    // as a's alias.
    if (is_name(t) && (t.kind == TokenKind::QuotedIdent ||
                       (!is_one_of(t, kClauseWords) && !is_one_of(t, kReservedWords)))) {
        Ident alias = ident_of(next());
        node.text = std::move(alias.value);
        node.quote = alias.quote;
        node.flags |= flag::Alias;
        return true;
    }
    // AS with no usable name after it is an error, but having no alias at all is fine.
    if (with_as) {
        fail_expected("an alias");
        return false;
    }
    return true;
}

Expr Parser::parse_select_item() {
    Expr item = make_node(Kind::SelectItem);
    Expr value;
    if (peek().is_symbol(Sym::Star)) {
        next();
        value = make_node(Kind::Wildcard);
    } else {
        // parse_argument reads the item, which may turn out to be a QualifiedWildcard.
        value = parse_argument();
    }
    if (!value) return nullptr;
    bool wildcard = value->kind == Kind::Wildcard || value->kind == Kind::QualifiedWildcard;
    item->kids.push_back(std::move(value));
    // Wildcard items never take an alias.
    if (!wildcard && !parse_alias(*item)) return nullptr;
    return item;
}

Expr Parser::parse_table_ref() {
    if (!is_name(peek())) return fail_expected("a table name");
    Expr table = make_node(Kind::TableRef);
    table->idents.push_back(ident_of(next()));
    // A table name may be dotted, with one ident per part.
    while (peek().is_symbol(Sym::Dot) && is_name(peek(1))) {
        next();
        table->idents.push_back(ident_of(next()));
    }
    if (!parse_alias(*table)) return nullptr;
    return table;
}

Expr Parser::parse_from() {
    Expr from = make_node(Kind::From);
    Expr first = parse_table_ref();
    if (!first) return nullptr;
    from->kids.push_back(std::move(first));
    while (true) {
        // Comma-separated tables become sibling kids of From, alongside any Join nodes in order.
        if (accept_symbol(Sym::Comma)) {
            Expr table = parse_table_ref();
            if (!table) return nullptr;
            from->kids.push_back(std::move(table));
            continue;
        }
        std::string join;
        if (peek().is_keyword("JOIN")) {
            join = "JOIN";
        } else if ((peek().is_keyword("INNER") || peek().is_keyword("CROSS")) &&
                   peek(1).is_keyword("JOIN")) {
            join = upper(next().raw) + " JOIN";
        } else if (peek().is_keyword("LEFT") || peek().is_keyword("RIGHT") ||
                   peek().is_keyword("FULL")) {
            // LEFT, RIGHT and FULL may take OUTER but must then see JOIN, giving text such as
            // "LEFT OUTER JOIN".
            join = upper(next().raw);
            if (accept_keyword("OUTER")) join += " OUTER";
            join += " JOIN";
            if (!peek().is_keyword("JOIN")) return fail_expected("JOIN");
        } else {
            break;
        }
        next();  // JOIN
        Expr node = make_node(Kind::Join, std::move(join));
        Expr table = parse_table_ref();
        if (!table) return nullptr;
        node->kids.push_back(std::move(table));
        // Only CROSS JOIN goes without ON, and every other join requires an ON condition as its
        // second kid.
        if (node->text != "CROSS JOIN") {
            if (!expect_keyword("ON")) return nullptr;
            Expr condition = parse_expr(0);
            if (!condition) return nullptr;
            node->kids.push_back(std::move(condition));
        }
        from->kids.push_back(std::move(node));
    }
    return from;
}

}  // namespace tarvix::sql::detail
