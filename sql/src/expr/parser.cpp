#include "expr/parser.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "core/src/text.hpp"

#include "expr/lexer.hpp"
#include "expr/operators.hpp"

namespace tarvix::sql {
namespace {

// Words that never stand alone as an identifier in expression position.
constexpr std::array<std::string_view, 34> kReservedWords{
    "ALL",      "AND",   "ANY",       "AS",     "ASC",    "BETWEEN", "BY",    "COLLATE", "DESC",
    "DISTINCT", "ELSE",  "END",       "ESCAPE", "EXCEPT", "FOR",     "FROM",  "GROUP",   "HAVING",
    "ILIKE",    "IN",    "INTERSECT", "INTO",   "IS",     "JOIN",    "LIKE",  "LIMIT",   "ON",
    "OR",       "ORDER", "SELECT",    "SOME",   "THEN",   "UNION",   "WHERE",
};
// Words that end a select item or table name instead of being read as its alias.
constexpr std::array<std::string_view, 18> kClauseWords{
    "FROM",  "WHERE", "GROUP", "HAVING", "ORDER", "LIMIT",  "JOIN",      "INNER", "LEFT",
    "RIGHT", "FULL",  "CROSS", "ON",     "UNION", "EXCEPT", "INTERSECT", "OUTER", "WINDOW",
};
// Type names that may prefix a string to form a typed literal: DATE '2024-01-01'.
constexpr std::array<std::string_view, 10> kLiteralTypes{
    "DATE",          "TIME",         "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP_NTZ",
    "TIMESTAMP_LTZ", "TIMESTAMP_TZ", "DATETIME",  "JSON",        "UUID",
};
// Keywords that are values by themselves.
constexpr std::array<std::string_view, 5> kValueKeywords{
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME", "LOCALTIMESTAMP",
};
constexpr std::array<std::string_view, 28> kIntervalUnits{
    "YEAR",       "YEARS",     "MONTH",       "MONTHS",       "WEEK",        "WEEKS",
    "DAY",        "DAYS",      "HOUR",        "HOURS",        "MINUTE",      "MINUTES",
    "SECOND",     "SECONDS",   "MILLISECOND", "MILLISECONDS", "MICROSECOND", "MICROSECONDS",
    "QUARTER",    "QUARTERS",  "DECADE",      "DECADES",      "CENTURY",     "CENTURIES",
    "MILLENNIUM", "MILLENNIA", "NANOSECOND",  "NANOSECONDS",
};

bool is_one_of(const Token& t, std::span<const std::string_view> words) {
    for (std::string_view w : words) {
        if (t.is_keyword(w)) return true;
    }
    return false;
}

// A name matched against upper-case words, ignoring ASCII case.
bool is_one_of(std::string_view name, std::span<const std::string_view> words) {
    for (std::string_view w : words) {
        if (ascii_iequals(name, w)) return true;
    }
    return false;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool is_name(const Token& t) {
    return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdent;
}

Ident ident_of(const Token& t) {
    if (t.kind == TokenKind::QuotedIdent) return Ident{t.value, t.quote};
    return Ident{std::string(t.raw), 0};
}

class Parser {
  public:
    Parser(const std::vector<Token>& tokens, Dialect dialect) : toks_(tokens), d_(dialect) {}

    std::expected<Expr, ParseError> parse_single() {
        Expr e = parse_expr(0);
        if (!e) return std::unexpected(ParseError{error_});
        if (peek().kind != TokenKind::Eof) {
            return std::unexpected(ParseError{"unexpected trailing input starting at `" +
                                              std::string(peek().raw) +
                                              "`; expected a single expression"});
        }
        return e;
    }

  private:
    // ---- cursor ----
    const Token& peek(std::size_t ahead = 0) const {
        std::size_t i = pos_ + ahead;
        return i < toks_.size() ? toks_[i] : toks_.back();
    }
    // The tokens from `ahead` tokens on; the last one is Eof.
    std::span<const Token> rest(std::size_t ahead) const {
        return std::span<const Token>(toks_).subspan(std::min(pos_ + ahead, toks_.size() - 1));
    }
    void skip(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) next();
    }
    const Token& next() {
        const Token& t = peek();
        if (pos_ + 1 < toks_.size()) ++pos_;
        return t;
    }
    bool accept_keyword(std::string_view kw) {
        if (!peek().is_keyword(kw)) return false;
        next();
        return true;
    }
    bool accept_symbol(Sym s) {
        if (!peek().is_symbol(s)) return false;
        next();
        return true;
    }
    bool feature(Feature f) const { return has(d_, f); }
    int prec(OpGroup g) const { return precedence(d_, g); }

    // Records the first failure; every parse function returns null after one.
    std::nullptr_t fail_expected(std::string_view what) {
        if (error_.empty()) {
            const Token& t = peek();
            error_ = "sql parser error: Expected: " + std::string(what) +
                     ", found: " + std::string(describe(t)) + position_suffix(t);
        }
        return nullptr;
    }
    bool expect_symbol(Sym s) {
        if (accept_symbol(s)) return true;
        fail_expected(spelling(s));
        return false;
    }
    bool expect_keyword(std::string_view kw) {
        if (accept_keyword(kw)) return true;
        fail_expected(kw);
        return false;
    }

    // Every recursive descent goes through a guard, so nesting is bounded.
    class DepthGuard {
      public:
        explicit DepthGuard(Parser& p) : p_(p) {
            ok_ = ++p_.depth_ <= kMaxParseDepth;
            if (!ok_ && p_.error_.empty()) p_.error_ = "sql parser error: recursion limit exceeded";
        }
        ~DepthGuard() { --p_.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        bool ok() const { return ok_; }

      private:
        Parser& p_;
        bool ok_;
    };

    // ---- expressions ----
    Expr parse_expr(int min_prec) {
        DepthGuard guard(*this);
        if (!guard.ok()) return nullptr;
        Expr lhs = parse_prefix();
        if (!lhs) return nullptr;
        return continue_expr(std::move(lhs), min_prec);
    }

    // The operator loop: a left-deep chain is built here iteratively, whatever its length.
    // Which operators exist and how tightly they bind is data (expr/operators.cpp).
    Expr continue_expr(Expr lhs, int min_prec) {
        while (lhs) {
            const bool negated = peek().is_keyword("NOT");
            const auto match = match_operator(d_, rest(negated ? 1 : 0));
            if (!match) break;
            const Operator& op = *match->op;
            if (negated && !negatable(op.form)) break;
            if (op.form == OpForm::Path && !is_name(peek(1))) break;
            const int p = prec(op.group);
            if (p <= min_prec) break;
            if (negated) next();
            switch (op.form) {
                case OpForm::Binary:
                    skip(match->tokens);
                    lhs = parse_binary_rhs(std::move(lhs), op.text(), p, op.group);
                    break;
                case OpForm::Cast:
                    next();
                    lhs = parse_colon_cast(std::move(lhs));
                    break;
                case OpForm::Subscript:
                    lhs = parse_subscript(std::move(lhs));
                    break;
                case OpForm::Path:
                    lhs = parse_path(std::move(lhs));
                    break;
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
            }
        }
        return lhs;
    }

    Expr parse_at_time_zone(Expr lhs) {
        Expr zone = parse_expr(prec(OpGroup::AtTimeZone));
        if (!zone) return nullptr;
        Expr node = make_node(Kind::AtTimeZone);
        node->kids.push_back(std::move(lhs));
        node->kids.push_back(std::move(zone));
        return node;
    }

    Expr parse_binary_rhs(Expr lhs, std::string_view op, int p, OpGroup group) {
        Expr rhs;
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

    Expr parse_any_all() {
        Expr node = make_node(Kind::AnyAll, upper(next().raw));
        next();  // (
        Expr inner = peek().is_keyword("SELECT") ? parse_select() : parse_expr(0);
        if (!inner || !expect_symbol(Sym::RightParen)) return nullptr;
        node->kids.push_back(std::move(inner));
        return node;
    }

    Expr parse_is(Expr lhs) {
        bool negated = accept_keyword("NOT");
        Expr node;
        if (accept_keyword("DISTINCT")) {
            if (!expect_keyword("FROM")) return nullptr;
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
            node = make_node(Kind::IsTest, upper(next().raw));
            node->kids.push_back(std::move(lhs));
        }
        if (negated) node->flags |= flag::Negated;
        return node;
    }

    Expr parse_collate(Expr lhs) {
        const Token& t = peek();
        if (!is_name(t) && t.kind != TokenKind::String) return fail_expected("a collation name");
        Expr node = make_node(Kind::Collate, std::string(next().raw));
        while (peek().is_symbol(Sym::Dot) && is_name(peek(1))) {
            next();
            node->text += '.';
            node->text += next().raw;
        }
        node->kids.push_back(std::move(lhs));
        return node;
    }

    Expr parse_in(Expr lhs, bool negated) {
        if (!expect_symbol(Sym::LeftParen)) return nullptr;
        Expr node;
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

    Expr parse_between(Expr lhs, bool negated) {
        const int p = prec(OpGroup::Pattern);
        Expr low = parse_expr(p);
        if (!low || !expect_keyword("AND")) return nullptr;
        Expr high = parse_expr(p);
        if (!high) return nullptr;
        Expr node = make_node(Kind::Between);
        node->kids.push_back(std::move(lhs));
        node->kids.push_back(std::move(low));
        node->kids.push_back(std::move(high));
        if (negated) node->flags |= flag::Negated;
        return node;
    }

    // LIKE and its kin; `op` is the operator as printed ("SIMILAR TO").
    Expr parse_like(Expr lhs, bool negated, std::string_view op) {
        const int p = prec(OpGroup::Pattern);
        Expr pattern = parse_expr(p);
        if (!pattern) return nullptr;
        Expr node = make_node(Kind::Like, std::string(op));
        node->kids.push_back(std::move(lhs));
        node->kids.push_back(std::move(pattern));
        if (accept_keyword("ESCAPE")) {
            Expr escape = parse_expr(p);
            if (!escape) return nullptr;
            node->kids.push_back(std::move(escape));
            node->flags |= flag::Escape;
        }
        if (negated) node->flags |= flag::Negated;
        return node;
    }

    // Appends one or more comma-separated expressions to node.kids.
    bool parse_list_into(Node& node) {
        do {
            Expr item = parse_expr(0);
            if (!item) return false;
            node.kids.push_back(std::move(item));
        } while (accept_symbol(Sym::Comma));
        return true;
    }

    Expr parse_subscript(Expr base) {
        next();  // [
        Expr node = make_node(Kind::Subscript);
        node->kids.push_back(std::move(base));
        Expr lower;
        if (!(feature(kSlices) && peek().is_symbol(Sym::Colon))) {
            lower = parse_expr(0);
            if (!lower) return nullptr;
        }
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
            node->kids.push_back(std::move(lower));
        }
        if (!expect_symbol(Sym::RightBracket)) return nullptr;
        return node;
    }

    // Semi-structured access: v:key.sub[0]["x"].
    Expr parse_path(Expr base) {
        Expr node = make_node(Kind::Path);
        node->kids.push_back(std::move(base));
        next();  // :
        Expr key = make_node(Kind::PathKey);
        key->idents.push_back(ident_of(next()));
        node->kids.push_back(std::move(key));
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

    // ---- data types ----
    static bool wordish(const Token& t) {
        return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdent ||
               t.kind == TokenKind::Number || t.kind == TokenKind::String;
    }
    // Joins type tokens canonically: DECIMAL(10, 2), ARRAY<INT>, INT[], TIMESTAMP WITH TIME ZONE.
    // Any other pair of tokens gets a space, so symbols never fuse into a new token ("/" "*").
    static void append_type_token(std::string& out, const Token& t, const Token* prev) {
        const bool tight =
            prev == nullptr || prev->is_symbol(Sym::LeftParen) || prev->is_symbol(Sym::LeftBracket) ||
            (prev->is_symbol(Sym::Less) && wordish(t)) || t.is_symbol(Sym::RightParen) || t.is_symbol(Sym::RightBracket) ||
            t.is_symbol(Sym::Comma) ||
            ((t.is_symbol(Sym::LeftParen) || t.is_symbol(Sym::LeftBracket) || t.is_symbol(Sym::Less)) && wordish(*prev)) ||
            ((t.is_symbol(Sym::Greater) || t.is_symbol(Sym::ShiftRight)) &&
             (wordish(*prev) || prev->is_symbol(Sym::Greater) || prev->is_symbol(Sym::ShiftRight) ||
              prev->is_symbol(Sym::RightParen) || prev->is_symbol(Sym::RightBracket)));
        if (!tight) out += ' ';
        out += t.raw;
    }

    // CAST(x AS type): the type runs to the parenthesis that closes the CAST.
    bool parse_type_in_parens(std::string& out) {
        if (!is_name(peek())) {
            fail_expected("a data type name");
            return false;
        }
        const Token* prev = nullptr;
        int depth = 0;
        while (true) {
            const Token& t = peek();
            if (t.kind == TokenKind::Eof) {
                fail_expected(spelling(Sym::RightParen));
                return false;
            }
            if (t.is_symbol(Sym::LeftParen)) ++depth;
            if (t.is_symbol(Sym::RightParen)) {
                if (depth == 0) return true;
                --depth;
            }
            append_type_token(out, t, prev);
            prev = &next();
        }
    }

    // x::type: a name, known multi-word continuations, then (..), <..> and [] suffixes.
    Expr parse_colon_cast(Expr value) {
        Expr node = make_node(Kind::Cast);
        node->flags |= flag::CastColons;
        if (!is_name(peek())) return fail_expected("a data type name");
        std::string& type = node->text;
        const Token* prev = nullptr;
        auto take = [&] {
            append_type_token(type, peek(), prev);
            prev = &next();
        };
        take();
        while (peek().is_symbol(Sym::Dot) && is_name(peek(1))) take(), take();
        static constexpr std::array<std::string_view, 6> kContinuations{
            "PRECISION", "VARYING", "WITH", "WITHOUT", "TIME", "ZONE"};
        while (is_one_of(peek(), kContinuations) &&
               !(peek().is_keyword("TIME") && !prev->is_keyword("WITH") &&
                 !prev->is_keyword("WITHOUT"))) {
            take();
        }
        if (!balanced_suffix(type, prev, Sym::LeftParen, Sym::RightParen)) return nullptr;
        if (peek().is_symbol(Sym::Less) &&
            (prev->is_keyword("ARRAY") || prev->is_keyword("MAP") || prev->is_keyword("STRUCT"))) {
            if (!balanced_suffix(type, prev, Sym::Less, Sym::Greater)) return nullptr;
        }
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
    bool balanced_suffix(std::string& out, const Token*& prev, Sym open, Sym close) {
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
            if (open == Sym::Less && t.is_symbol(Sym::ShiftRight)) depth -= 2;
            if (depth < 0) {
                fail_expected(spelling(close));
                return false;
            }
            append_type_token(out, t, prev);
            prev = &next();
        } while (depth > 0);
        return true;
    }

    // ---- prefix forms ----
    Expr parse_prefix() {
        const Token& t = peek();
        switch (t.kind) {
            case TokenKind::Number:
                return make_node(Kind::Number, std::string(next().raw));
            case TokenKind::String:
                return parse_string();
            case TokenKind::Word:
            case TokenKind::QuotedIdent:
                return parse_word();
            case TokenKind::Eof:
                return fail_expected("an expression");
            case TokenKind::Symbol:
                break;
        }
        if (t.is_symbol(Sym::LeftParen)) return parse_parenthesized();
        if (t.is_symbol(Sym::Minus) || t.is_symbol(Sym::Plus) || t.is_symbol(Sym::Tilde)) {
            std::string op(next().raw);
            Expr operand = parse_expr(prec(OpGroup::Unary));
            if (!operand) return nullptr;
            Expr node = make_node(Kind::Unary, std::move(op));
            node->kids.push_back(std::move(operand));
            return node;
        }
        if (t.is_symbol(Sym::LeftBracket) && feature(kBracketArrays)) {
            next();
            return parse_array_items(make_node(Kind::Array));
        }
        if (t.is_symbol(Sym::LeftBrace) && feature(kBraceStructs)) return parse_struct();
        return fail_expected("an expression");
    }

    Expr parse_string() {
        const Token& t = next();
        Expr node = make_node(Kind::String, t.value);
        if (t.national) node->flags |= flag::National;
        // Spark reads adjacent literals as one: 'it' 's' is "its".
        while (feature(kAdjacentStrings) && peek().kind == TokenKind::String) {
            node->text += next().value;
        }
        return node;
    }

    Expr parse_array_items(Expr node) {
        if (!accept_symbol(Sym::RightBracket)) {
            if (!parse_list_into(*node) || !expect_symbol(Sym::RightBracket)) return nullptr;
        }
        return node;
    }

    Expr parse_struct() {
        next();  // {
        Expr node = make_node(Kind::Struct);
        if (accept_symbol(Sym::RightBrace)) return node;
        do {
            const Token& key = peek();
            Expr field;
            if (key.kind == TokenKind::String) {
                field = make_node(Kind::StructField, key.value);
                field->flags |= flag::KeyIsString;
            } else if (is_name(key)) {
                field = make_node(Kind::StructField, ident_of(key).value);
                field->quote = key.quote;
            } else {
                return fail_expected("a struct field name");
            }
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

    Expr parse_parenthesized() {
        next();  // (
        if (peek().is_keyword("SELECT")) {
            Expr query = parse_select();
            if (!query || !expect_symbol(Sym::RightParen)) return nullptr;
            Expr node = make_node(Kind::Subquery);
            node->kids.push_back(std::move(query));
            return node;
        }
        Expr first = parse_expr(0);
        if (!first) return nullptr;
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
        Expr node = make_node(Kind::Nested);
        node->kids.push_back(std::move(first));
        return node;
    }

    Expr parse_word() {
        const Token& t = peek();
        if (t.kind == TokenKind::Word) {
            if (Expr special = parse_keyword_form(t); special || !error_.empty()) return special;
            if (is_one_of(t, kReservedWords)) return fail_expected("an expression");
        }
        std::vector<Ident> parts{ident_of(next())};
        while (peek().is_symbol(Sym::Dot) && is_name(peek(1))) {
            next();
            parts.push_back(ident_of(next()));
        }
        if (peek().is_symbol(Sym::LeftParen)) return parse_call(std::move(parts));
        Expr node = make_node(parts.size() == 1 ? Kind::Identifier : Kind::CompoundIdentifier);
        node->idents = std::move(parts);
        return node;
    }

    // Keyword-led forms; returns null without an error when `t` starts none of them.
    Expr parse_keyword_form(const Token& t) {
        const bool call = peek(1).is_symbol(Sym::LeftParen);
        if (t.is_keyword("NOT")) {
            next();
            Expr operand = parse_expr(prec(OpGroup::Not));
            if (!operand) return nullptr;
            Expr node = make_node(Kind::Unary, "NOT");
            node->kids.push_back(std::move(operand));
            return node;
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
            next(), next();
            if (!peek().is_keyword("SELECT")) return fail_expected("SELECT");
            Expr query = parse_select();
            if (!query || !expect_symbol(Sym::RightParen)) return nullptr;
            Expr node = make_node(Kind::Exists);
            node->kids.push_back(std::move(query));
            return node;
        }
        if (t.is_keyword("INTERVAL") && feature(kTypedLiterals)) return parse_interval();
        if (call && feature(kSqlFunctionForms)) {
            if (t.is_keyword("EXTRACT")) return parse_extract();
            if (t.is_keyword("POSITION")) return parse_position();
        }
        if (call && feature(kSubstringFrom) &&
            (t.is_keyword("SUBSTRING") || t.is_keyword("SUBSTR"))) {
            return parse_substring();
        }
        if (call && t.is_keyword("TRIM")) return parse_trim();
        if (t.is_keyword("ARRAY") && feature(kArrayKeyword) && peek(1).is_symbol(Sym::LeftBracket)) {
            next(), next();
            return parse_array_items(make_node(Kind::Array, "ARRAY"));
        }
        if (!call && is_one_of(t, kValueKeywords)) {
            return make_node(Kind::Keyword, std::string(next().raw));
        }
        if (feature(kTypedLiterals) && peek(1).kind == TokenKind::String &&
            is_one_of(t, kLiteralTypes)) {
            Expr node = make_node(Kind::TypedLiteral, std::string(next().raw));
            node->kids.push_back(parse_string());
            return node;
        }
        return nullptr;
    }

    Expr parse_case() {
        next();  // CASE
        Expr node = make_node(Kind::Case);
        if (!peek().is_keyword("WHEN") && !peek().is_keyword("END")) {
            Expr operand = parse_expr(0);
            if (!operand) return nullptr;
            node->kids.push_back(std::move(operand));
            node->flags |= flag::Operand;
        }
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

    Expr parse_cast() {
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

    Expr parse_interval() {
        next();  // INTERVAL
        Expr value;
        const Token& t = peek();
        if (t.kind == TokenKind::String) {
            value = parse_string();
        } else if (t.kind == TokenKind::Number &&
                   feature(kIntervalNumbers)) {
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
            if (peek().is_keyword("TO") && is_one_of(peek(1), kIntervalUnits)) {
                next();
                node->text += " TO " + upper(next().raw);
            }
        } else if (node->kids[0]->kind != Kind::String) {
            return fail_expected("an interval unit");
        }
        return node;
    }

    Expr parse_extract() {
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
    Expr parse_position() {
        std::vector<Ident> name{ident_of(next())};
        next();  // (
        Expr needle = parse_expr(prec(OpGroup::Pattern));
        if (!needle) return nullptr;
        if (!accept_keyword("IN")) {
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
    Expr parse_substring() {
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
    Expr parse_trim() {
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
            if (!accept_keyword("FROM")) return finish_call(std::move(name), std::move(first));
            node->kids.push_back(std::move(first));
        }
        Expr subject = parse_expr(0);
        if (!subject || !expect_symbol(Sym::RightParen)) return nullptr;
        node->kids.push_back(std::move(subject));
        node->idents = std::move(name);
        return node;
    }

    // ---- function calls ----
    Expr parse_call(std::vector<Ident> name) {
        next();  // (
        Expr call = make_node(Kind::Function);
        call->idents = std::move(name);
        if (accept_keyword("DISTINCT")) {
            call->flags |= flag::Distinct;
        } else if (accept_keyword("ALL")) {
            call->flags |= flag::All;
        }
        if (!call->has(flag::Distinct) && peek().is_symbol(Sym::RightParen)) {
            next();
            return parse_call_suffix(std::move(call));
        }
        const bool keyword_argument = takes_keyword_argument(*call);
        Expr parsed = parse_arguments(std::move(call));
        if (parsed && keyword_argument) mark_keyword_argument(*parsed);
        return parsed;
    }

    // DATEADD(day, 1, x): a bare first argument names a date part, not a column.
    void mark_keyword_argument(Node& call) const {
        const std::size_t args = argument_count(call);
        if (args < 2 || call.kids[0]->kind != Kind::Identifier) return;
        const Ident& first = call.kids[0]->idents[0];
        if (first.quote != 0) return;
        const auto units = dialect_info(d_).keyword_argument_calls.units;
        if (!units.empty() && (args != 3 || !is_one_of(first.value, units))) return;
        call.kids[0] = make_node(Kind::Keyword, first.value);
    }

    bool takes_keyword_argument(const Node& call) const {
        if (call.idents.size() != 1 || call.idents[0].quote != 0 || call.flags != 0) return false;
        return is_one_of(call.idents[0].value, dialect_info(d_).keyword_argument_calls.names);
    }

    // Continues an ordinary call whose first argument is already parsed.
    Expr finish_call(std::vector<Ident> name, Expr first) {
        Expr call = make_node(Kind::Function);
        call->idents = std::move(name);
        call->kids.push_back(std::move(first));
        if (accept_symbol(Sym::Comma)) return parse_arguments(std::move(call));
        if (!expect_symbol(Sym::RightParen)) return nullptr;
        return parse_call_suffix(std::move(call));
    }

    Expr parse_arguments(Expr call) {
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

    Expr parse_argument() {
        const Token& t = peek();
        if (t.is_symbol(Sym::Star) && (peek(1).is_symbol(Sym::RightParen) || peek(1).is_symbol(Sym::Comma))) {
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
        if (feature(kLambdas)) {
            if (Expr lambda = parse_lambda(); lambda || !error_.empty()) return lambda;
        }
        return parse_expr(0);
    }

    // x -> body or (x, y) -> body; returns null without an error when no lambda starts here.
    Expr parse_lambda() {
        Expr node = make_node(Kind::Lambda);
        std::size_t n = 0;
        if (peek().kind == TokenKind::Word && peek(1).is_symbol(Sym::Arrow)) {
            n = 1;
        } else if (peek().is_symbol(Sym::LeftParen)) {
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
        if (feature(kJsonArrows) && !node->has(flag::Parenthesized) &&
            !mentions(*node->kids[0], node->idents[0].value)) {
            // JSON access is spelt with the same arrow: j -> '$.a' names no parameter.
            return make_binary(make_identifier(std::move(node->idents[0])), "->",
                               std::move(node->kids[0]));
        }
        return node;
    }

    static bool mentions(Node& body, const std::string& name) {
        bool found = false;
        walk_post_order(body, [&](Node& n) {
            if (n.kind == Kind::Identifier && n.idents[0].value == name) found = true;
        });
        return found;
    }

    Expr parse_call_suffix(Expr call) {
        if (feature(kNullsTreatment) &&
            (peek().is_keyword("IGNORE") || peek().is_keyword("RESPECT")) &&
            peek(1).is_keyword("NULLS")) {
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
        if (feature(kFilterClause) && peek().is_keyword("FILTER") && peek(1).is_symbol(Sym::LeftParen)) {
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

    Expr parse_over() {
        Expr over = make_node(Kind::Over);
        if (is_name(peek())) {
            over->idents.push_back(ident_of(next()));
            return over;
        }
        if (!expect_symbol(Sym::LeftParen)) return nullptr;
        over->flags |= flag::Spec;
        const Token& t = peek();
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
        if (peek().is_keyword("ROWS") || peek().is_keyword("RANGE") ||
            peek().is_keyword("GROUPS")) {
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

    Expr parse_frame_bound() {
        if (accept_keyword("UNBOUNDED")) {
            if (accept_keyword("PRECEDING"))
                return make_node(Kind::FrameBound, "UNBOUNDED PRECEDING");
            if (accept_keyword("FOLLOWING"))
                return make_node(Kind::FrameBound, "UNBOUNDED FOLLOWING");
            return fail_expected("PRECEDING or FOLLOWING");
        }
        if (accept_keyword("CURRENT")) {
            if (!expect_keyword("ROW")) return nullptr;
            return make_node(Kind::FrameBound, "CURRENT ROW");
        }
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

    bool parse_order_items(Node& into) {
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

    // ---- sub-queries: SELECT items FROM ... WHERE ... GROUP BY ... HAVING ... ----
    Expr parse_select() {
        DepthGuard guard(*this);
        if (!guard.ok()) return nullptr;
        next();  // SELECT
        Expr select = make_node(Kind::Select);
        if (accept_keyword("DISTINCT")) {
            select->flags |= flag::Distinct;
        } else {
            accept_keyword("ALL");
        }
        if (dialect_info(d_).statement.top_limit && peek().is_keyword("TOP")) {
            next();
            Expr count = peek().is_symbol(Sym::LeftParen) ? parse_parenthesized() : parse_limit_value();
            if (!count) return nullptr;
            Expr top = make_node(Kind::Limit, "TOP");
            top->kids.push_back(std::move(count));
            select->kids.push_back(std::move(top));
        }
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
        if (!dialect_info(d_).statement.top_limit && accept_keyword("LIMIT")) {
            Expr count = parse_limit_value();
            if (!count) return nullptr;
            Expr limit = make_node(Kind::Limit, "LIMIT");
            limit->kids.push_back(std::move(count));
            select->kids.push_back(std::move(limit));
        }
        return select;
    }

    Expr parse_limit_value() {
        if (peek().kind != TokenKind::Number) return fail_expected("a row count");
        return make_node(Kind::Number, std::string(next().raw));
    }

    // Reads an optional alias ([AS] name) into node.text / node.quote.
    bool parse_alias(Node& node) {
        bool with_as = accept_keyword("AS");
        const Token& t = peek();
        if (is_name(t) && (t.kind == TokenKind::QuotedIdent ||
                           (!is_one_of(t, kClauseWords) && !is_one_of(t, kReservedWords)))) {
            Ident alias = ident_of(next());
            node.text = std::move(alias.value);
            node.quote = alias.quote;
            node.flags |= flag::Alias;
            return true;
        }
        if (with_as) {
            fail_expected("an alias");
            return false;
        }
        return true;
    }

    Expr parse_select_item() {
        Expr item = make_node(Kind::SelectItem);
        Expr value;
        if (peek().is_symbol(Sym::Star)) {
            next();
            value = make_node(Kind::Wildcard);
        } else {
            value = parse_argument();
        }
        if (!value) return nullptr;
        bool wildcard = value->kind == Kind::Wildcard || value->kind == Kind::QualifiedWildcard;
        item->kids.push_back(std::move(value));
        if (!wildcard && !parse_alias(*item)) return nullptr;
        return item;
    }

    Expr parse_table_ref() {
        if (!is_name(peek())) return fail_expected("a table name");
        Expr table = make_node(Kind::TableRef);
        table->idents.push_back(ident_of(next()));
        while (peek().is_symbol(Sym::Dot) && is_name(peek(1))) {
            next();
            table->idents.push_back(ident_of(next()));
        }
        if (!parse_alias(*table)) return nullptr;
        return table;
    }

    Expr parse_from() {
        Expr from = make_node(Kind::From);
        Expr first = parse_table_ref();
        if (!first) return nullptr;
        from->kids.push_back(std::move(first));
        while (true) {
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

    const std::vector<Token>& toks_;
    Dialect d_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string error_;
};

}  // namespace

std::expected<Expr, ParseError> parse_expression(std::string_view text, Dialect dialect) {
    auto tokens = tokenize(text, dialect);
    if (!tokens) return std::unexpected(ParseError{"sql parser error: " + tokens.error()});
    return Parser(*tokens, dialect).parse_single();
}

}  // namespace tarvix::sql
