// The parser class shared by the files of its grammar areas.
#pragma once

// The expression parser, shared by the files of its grammar areas: one Parser class whose
// cursor and depth guard live here and whose other member functions live in the file of their
// area (named next to each group of declarations below).

#include <algorithm>
#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/text.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/operators.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/expr/token.hpp"
#include "sql/src/expr/tree.hpp"

namespace tarvix::sql::detail {

// Words that never stand alone as an identifier in expression position.
inline constexpr std::array<std::string_view, 34> kReservedWords{
    "ALL",      "AND",   "ANY",       "AS",     "ASC",    "BETWEEN", "BY",    "COLLATE", "DESC",
    "DISTINCT", "ELSE",  "END",       "ESCAPE", "EXCEPT", "FOR",     "FROM",  "GROUP",   "HAVING",
    "ILIKE",    "IN",    "INTERSECT", "INTO",   "IS",     "JOIN",    "LIKE",  "LIMIT",   "ON",
    "OR",       "ORDER", "SELECT",    "SOME",   "THEN",   "UNION",   "WHERE",
};

inline bool is_one_of(const Token& t, std::span<const std::string_view> words) {
    for (std::string_view w : words) {
        if (t.is_keyword(w)) return true;
    }
    return false;
}

// A name matched against upper-case words, ignoring ASCII case.
inline bool is_one_of(std::string_view name, std::span<const std::string_view> words) {
    for (std::string_view w : words) {
        if (ascii_iequals(name, w)) return true;
    }
    return false;
}

inline std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

inline bool is_name(const Token& t) {
    return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdent;
}

inline Ident ident_of(const Token& t) {
    if (t.kind == TokenKind::QuotedIdent) return Ident{t.value, t.quote};
    return Ident{std::string(t.raw), 0};
}

class Parser {
  public:
    Parser(const std::vector<Token>& tokens, Dialect dialect) : toks_(tokens), d_(dialect) {}

    std::expected<Expr, ParseError> parse_single();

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
            error_ = std::string(kParserErrorPrefix) + "Expected: " + std::string(what) +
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
            if (!ok_ && p_.error_.empty()) {
                p_.error_ = std::string(kParserErrorPrefix) + "recursion limit exceeded";
            }
        }
        ~DepthGuard() { --p_.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        bool ok() const { return ok_; }

      private:
        Parser& p_;
        bool ok_;
    };

    // ---- expressions, lists and prefix forms (parser.cpp) ----
    Expr parse_expr(int min_prec);
    bool parse_list_into(Node& node);
    Expr parse_prefix();
    Expr parse_unary(std::string op, OpGroup operand_binding);
    Expr parse_string();
    Expr parse_array_items(Expr node);
    Expr parse_struct();
    Expr parse_parenthesized();
    Expr parse_word();

    // ---- operators after a left operand (parse_operators.cpp) ----
    Expr continue_expr(Expr lhs, int min_prec);
    Expr parse_at_time_zone(Expr lhs);
    Expr parse_binary_rhs(Expr lhs, std::string_view op, int p, OpGroup group);
    Expr parse_any_all();
    Expr parse_is(Expr lhs);
    Expr parse_collate(Expr lhs);
    Expr parse_in(Expr lhs, bool negated);
    Expr parse_between(Expr lhs, bool negated);
    Expr parse_overlaps(Expr lhs);
    Expr parse_like(Expr lhs, bool negated, std::string_view op);
    Expr parse_pattern_list();
    Expr parse_subscript(Expr base);
    Expr parse_path(Expr base);

    // ---- data type names (parse_types.cpp) ----
    static bool wordish(const Token& t);
    static void append_type_token(std::string& out, const Token& t, const Token* prev);
    bool parse_type_in_parens(std::string& out);
    Expr parse_colon_cast(Expr value);
    bool balanced_suffix(std::string& out, const Token*& prev, Sym open, Sym close);

    // ---- keyword forms: CASE, CAST, INTERVAL, EXTRACT, ... (parse_keyword_forms.cpp) ----
    Expr parse_keyword_form(const Token& t);
    Expr parse_case();
    Expr parse_cast();
    Expr parse_interval();
    Expr parse_extract();
    Expr parse_position();
    Expr parse_substring();
    Expr parse_trim();

    // ---- function calls, windows and lambdas (parse_calls.cpp) ----
    Expr parse_call(std::vector<Ident> name);
    void mark_keyword_argument(Node& call) const;
    bool takes_keyword_argument(const Node& call) const;
    Expr finish_call(std::vector<Ident> name, Expr first);
    Expr parse_arguments(Expr call);
    Expr parse_argument();
    Expr parse_lambda();
    Expr parse_keyword_lambda();
    static bool mentions(Node& body, const std::string& name);
    Expr parse_call_suffix(Expr call);
    Expr parse_over();
    Expr parse_frame_bound();
    bool parse_order_items(Node& into);

    // ---- sub-queries: SELECT ... FROM ... WHERE ... (parse_select.cpp) ----
    Expr parse_select();
    Expr parse_limit_value();
    bool parse_alias(Node& node);
    Expr parse_select_item();
    Expr parse_table_ref();
    Expr parse_from();

    const std::vector<Token>& toks_;
    Dialect d_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string error_;
};

}  // namespace tarvix::sql::detail
