/*
 * Parses expressions that begin with a keyword and follow their own grammar: literals, CASE, CAST,
 * EXISTS, INTERVAL, EXTRACT, POSITION, SUBSTRING, TRIM, ARRAY[...] and typed literals.
 * parse_keyword_form chooses a form from the current token, and for most forms also from whether
 * "(" follows. It returns null with no error when no form applies, so the caller can read the
 * token another way. POSITION, SUBSTRING and TRIM hand their first argument to finish_call when
 * their keyword separators are absent, so their plain call spellings still parse. Dialect features
 * gate most of the forms.
 */
#include "sql/src/expr/parser_internal.hpp"

// The expression parser: keyword-led forms such as CASE, CAST, INTERVAL, EXTRACT, POSITION,
// SUBSTRING and TRIM.

namespace tarvix::sql::detail {
namespace {

// Type names that may prefix a string to form a typed literal: DATE '2024-01-01'.
constexpr std::array<std::string_view, 10> kLiteralTypes{
    "DATE",          "TIME",         "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP_NTZ",
    "TIMESTAMP_LTZ", "TIMESTAMP_TZ", "DATETIME",  "JSON",        "UUID",
};
// Keywords that are values by themselves.
constexpr std::array<std::string_view, 5> kValueKeywords{
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME", "LOCALTIMESTAMP",
};
// Singular and plural spellings are both accepted. The unit is stored upper-cased as written, not
// normalized to one form.
constexpr std::array<std::string_view, 28> kIntervalUnits{
    "YEAR",       "YEARS",     "MONTH",       "MONTHS",       "WEEK",        "WEEKS",
    "DAY",        "DAYS",      "HOUR",        "HOURS",        "MINUTE",      "MINUTES",
    "SECOND",     "SECONDS",   "MILLISECOND", "MILLISECONDS", "MICROSECOND", "MICROSECONDS",
    "QUARTER",    "QUARTERS",  "DECADE",      "DECADES",      "CENTURY",     "CENTURIES",
    "MILLENNIUM", "MILLENNIA", "NANOSECOND",  "NANOSECONDS",
};

}  // namespace

// Keyword-led forms; returns null without an error when `t` starts none of them.
Expr Parser::parse_keyword_form(const Token& t) {
    // Most forms below need "(" right after the keyword. The value keywords need it to be absent,
    // so CURRENT_DATE() falls through to null here.
    const bool call = peek(1).is_symbol(Sym::LeftParen);
    if (t.is_keyword("NOT")) {
        next();
        return parse_unary("NOT", OpGroup::Not);
    }
    if (t.is_keyword("TRUE") || t.is_keyword("FALSE")) {
        return make_node(Kind::Boolean, upper(next().raw));
    }
    if (t.is_keyword("NULL")) {
        next();
        return make_node(Kind::Null, "NULL");
    }
    if (t.is_keyword("CASE")) return parse_case();
    if (call && (t.is_keyword("CAST") || (feature(kTryCast) && t.is_keyword("TRY_CAST")))) {
        return parse_cast();
    }
    if (call && t.is_keyword("EXISTS")) {
        // Consumes EXISTS and "(". Only a SELECT may follow, and the closing parenthesis is
        // checked after the query.
        next(), next();
        if (!peek().is_keyword("SELECT")) return fail_expected("SELECT");
        Expr query = parse_select();
        if (!query || !expect_symbol(Sym::RightParen)) return nullptr;
        Expr node = make_node(Kind::Exists);
        node->kids.push_back(std::move(query));
        return node;
    }
    // INTERVAL is gated by the typed-literal feature, not a feature of its own.
    if (t.is_keyword("INTERVAL") && feature(kTypedLiterals)) return parse_interval();
    if (call && feature(kSqlFunctionForms)) {
        if (t.is_keyword("EXTRACT")) return parse_extract();
        if (t.is_keyword("POSITION")) return parse_position();
    }
    if (call && feature(kSubstringFrom) && (t.is_keyword("SUBSTRING") || t.is_keyword("SUBSTR"))) {
        return parse_substring();
    }
    if (call && t.is_keyword("TRIM")) return parse_trim();
    // Consumes ARRAY and "[", and leaves the items and closing bracket to parse_array_items.
    if (t.is_keyword("ARRAY") && feature(kArrayKeyword) && peek(1).is_symbol(Sym::LeftBracket)) {
        next(), next();
        return parse_array_items(make_node(Kind::Array, "ARRAY"));
    }
    if (!call && is_one_of(t, kValueKeywords)) {
        return make_node(Kind::Keyword, std::string(next().raw));
    }
    // The type name is kept as written, not upper-cased. The string that follows becomes the only
    // kid.
    if (feature(kTypedLiterals) && peek(1).kind == TokenKind::String &&
        is_one_of(t, kLiteralTypes)) {
        Expr node = make_node(Kind::TypedLiteral, std::string(next().raw));
        node->kids.push_back(parse_string());
        return node;
    }
    return nullptr;
}

// Kids are laid out as an optional operand, then WHEN/THEN pairs, then an optional ELSE value. The
// Operand and Else flags tell readers where the pairs start and end. Example: CASE x WHEN 1 THEN
// 'a' ELSE 'b' END yields kids x, 1, 'a', 'b' with both flags set.
Expr Parser::parse_case() {
    next();  // CASE
    Expr node = make_node(Kind::Case);
    if (!peek().is_keyword("WHEN") && !peek().is_keyword("END")) {
        Expr operand = parse_expr(0);
        if (!operand) return nullptr;
        node->kids.push_back(std::move(operand));
        node->flags |= flag::Operand;
    }
    // At least one WHEN is required, so CASE END fails here.
    if (!peek().is_keyword("WHEN")) return fail_expected("WHEN");
    while (accept_keyword("WHEN")) {
        Expr condition = parse_expr(0);
        if (!condition || !expect_keyword("THEN")) return nullptr;
        Expr result = parse_expr(0);
        if (!result) return nullptr;
        node->kids.push_back(std::move(condition));
        node->kids.push_back(std::move(result));
    }
    if (accept_keyword("ELSE")) {
        Expr otherwise = parse_expr(0);
        if (!otherwise) return nullptr;
        node->kids.push_back(std::move(otherwise));
        node->flags |= flag::Else;
    }
    if (!expect_keyword("END")) return nullptr;
    return node;
}

// The CastTry flag comes from the keyword consumed here. The target type is stored in text, and
// the value is the only kid.
Expr Parser::parse_cast() {
    Expr node = make_node(Kind::Cast);
    if (next().is_keyword("TRY_CAST")) node->flags |= flag::CastTry;
    next();  // (
    Expr value = parse_expr(0);
    if (!value || !expect_keyword("AS")) return nullptr;
    if (!parse_type_in_parens(node->text)) return nullptr;
    next();  // )
    node->kids.push_back(std::move(value));
    return node;
}

// The value may be a string, or, where the dialect allows, a number or a parenthesized expression.
// Only a string may omit the unit: INTERVAL '1 day' parses, but INTERVAL 5 needs a unit, as in
// INTERVAL 5 DAY.
Expr Parser::parse_interval() {
    next();  // INTERVAL
    Expr value;
    const Token& t = peek();
    if (t.kind == TokenKind::String) {
        value = parse_string();
    } else if (t.kind == TokenKind::Number && feature(kIntervalNumbers)) {
        value = make_node(Kind::Number, std::string(next().raw));
    } else if (t.is_symbol(Sym::LeftParen) && feature(kIntervalExpressions)) {
        value = parse_parenthesized();
    } else {
        return fail_expected("an interval value");
    }
    if (!value) return nullptr;
    Expr node = make_node(Kind::Interval);
    node->kids.push_back(std::move(value));
    if (is_one_of(peek(), kIntervalUnits)) {
        node->text = upper(next().raw);
        // A range such as DAY TO SECOND is stored as "DAY TO SECOND". TO followed by anything
        // other than a unit is left unread.
        if (peek().is_keyword("TO") && is_one_of(peek(1), kIntervalUnits)) {
            next();
            node->text += " TO " + upper(next().raw);
        }
    } else if (node->value()->kind != Kind::String) {
        return fail_expected("an interval unit");
    }
    return node;
}

// The date part may be a name or a string and is stored in text as written. The EXTRACT keyword
// itself is kept as the node's ident.
Expr Parser::parse_extract() {
    Expr node = make_node(Kind::Extract);
    node->idents.push_back(ident_of(next()));
    next();  // (
    const Token& field = peek();
    if (!is_name(field) && field.kind != TokenKind::String) return fail_expected("a date part");
    node->text = std::string(next().raw);
    if (!expect_keyword("FROM")) return nullptr;
    Expr value = parse_expr(0);
    if (!value || !expect_symbol(Sym::RightParen)) return nullptr;
    node->kids.push_back(std::move(value));
    return node;
}

// POSITION(a IN b); without IN it is an ordinary call such as POSITION(a, b).
Expr Parser::parse_position() {
    // The needle is parsed with the Pattern group as its floor, so it stops before IN instead of
    // reading an IN operator.
    std::vector<Ident> name{ident_of(next())};
    next();  // (
    Expr needle = parse_expr(prec(OpGroup::Pattern));
    if (!needle) return nullptr;
    if (!accept_keyword("IN")) {
        // Without IN, parsing resumes from the needle with no floor to take any lower-binding
        // operators the floor stopped at, such as comparisons in a style that ranks them below
        // Pattern.
        needle = continue_expr(std::move(needle), 0);
        if (!needle) return nullptr;
        return finish_call(std::move(name), std::move(needle));
    }
    Expr haystack = parse_expr(0);
    if (!haystack || !expect_symbol(Sym::RightParen)) return nullptr;
    Expr node = make_node(Kind::Position);
    node->idents = std::move(name);
    node->kids.push_back(std::move(needle));
    node->kids.push_back(std::move(haystack));
    return node;
}

// SUBSTRING(x FROM a FOR b); with commas it is an ordinary call.
Expr Parser::parse_substring() {
    std::vector<Ident> name{ident_of(next())};
    next();  // (
    Expr subject = parse_expr(0);
    if (!subject) return nullptr;
    if (!peek().is_keyword("FROM") && !peek().is_keyword("FOR")) {
        return finish_call(std::move(name), std::move(subject));
    }
    Expr node = make_node(Kind::Substring);
    node->idents = std::move(name);
    node->kids.push_back(std::move(subject));
    // FROM is tried before FOR, so SUBSTRING(x FOR 2 FROM 1) reads FOR 2 and then fails expecting
    // ")". SUBSTRING(x FOR 3) gives kids x and 3, with only the For flag set.
    for (auto [word, bit] : {std::pair{"FROM", flag::From}, std::pair{"FOR", flag::For}}) {
        if (!accept_keyword(word)) continue;
        Expr part = parse_expr(0);
        if (!part) return nullptr;
        node->kids.push_back(std::move(part));
        node->flags |= bit;
    }
    if (!expect_symbol(Sym::RightParen)) return nullptr;
    return node;
}

// TRIM([BOTH|LEADING|TRAILING] [chars] FROM x); TRIM(x) and TRIM(x, chars) are calls.
Expr Parser::parse_trim() {
    // Kids are the optional characters to trim, then the subject, and text holds BOTH, LEADING or
    // TRAILING when given. Example: TRIM(LEADING 'a' FROM x) gives kids 'a' and x, and
    // TRIM(LEADING FROM x) gives only x.
    std::vector<Ident> name{ident_of(next())};
    next();  // (
    Expr node = make_node(Kind::Trim);
    if (peek().is_keyword("BOTH") || peek().is_keyword("LEADING") ||
        peek().is_keyword("TRAILING")) {
        node->text = upper(next().raw);
        if (!accept_keyword("FROM")) {
            Expr chars = parse_expr(0);
            if (!chars || !expect_keyword("FROM")) return nullptr;
            node->kids.push_back(std::move(chars));
        }
    } else {
        Expr first = parse_expr(0);
        if (!first) return nullptr;
        // Without FROM, the first expression is a plain call's first argument, as in TRIM(x) or
        // TRIM(x, chars).
        if (!accept_keyword("FROM")) return finish_call(std::move(name), std::move(first));
        node->kids.push_back(std::move(first));
    }
    Expr subject = parse_expr(0);
    if (!subject || !expect_symbol(Sym::RightParen)) return nullptr;
    node->kids.push_back(std::move(subject));
    node->idents = std::move(name);
    return node;
}

}  // namespace tarvix::sql::detail
