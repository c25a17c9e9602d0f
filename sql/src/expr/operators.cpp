/*
 * Holds each dialect's binding strengths and the table of operators the expression parser can read
 * after a left operand, and answers lookups against both. precedence picks a row by the dialect's
 * precedence style and a column by the operator group. match_operator walks the operator table in
 * order, skips entries whose needed features the dialect lacks, and returns the first entry whose
 * symbol or keyword spelling starts the token span, with the count of tokens it spans. Because the
 * first match wins, table order decides between entries that share a symbol, such as the two Caret
 * entries.
 */
#include "sql/src/expr/operators.hpp"

#include <array>

namespace tarvix::sql {
namespace {

// The column count assumes Postfix is the last OpGroup enumerator; a group declared after it would
// index past the end of every row.
constexpr std::size_t kGroups = static_cast<std::size_t>(OpGroup::Postfix) + 1;
using Row = std::array<std::uint8_t, kGroups>;

// Rows follow PrecedenceStyle; columns follow OpGroup.
// clang-format off
constexpr std::array<Row, kPrecedenceStyles> kPrecedence{{
    //  Or  And Not Is  Cmp Pat Oth Cat BOr BXo BAn Shl Add Mul Pow AtZ Col Una Post
    // PostgreSQL (and DuckDB, which inherits its grammar): IS below comparison, LIKE/IN/BETWEEN
    // above it, every other operator (||, ->, ~, &, |, <<) on one level above those.
    {10, 20, 30, 40, 50, 60, 70, 70, 70, 70, 70, 70, 80, 90, 100, 110, 120, 130, 140},
    // Spark SQL: all predicates on one level; bitwise operators between comparison and arithmetic.
    {10, 20, 30, 50, 50, 50, 50, 80, 60, 62, 64, 66, 80, 90, 100, 110, 120, 130, 140},
    // Snowflake: predicates on one level, || with + and -.
    {10, 20, 30, 50, 50, 50, 50, 80, 70, 70, 70, 70, 80, 90, 100, 110, 120, 130, 140},
    // T-SQL: bitwise & | ^ with + and -.
    {10, 20, 30, 50, 50, 50, 50, 80, 80, 80, 80, 80, 80, 90, 100, 110, 120, 130, 140},
}};
// clang-format on
static_assert(static_cast<std::size_t>(PrecedenceStyle::TSql) + 1 == kPrecedence.size(),
              "kPrecedence is indexed by PrecedenceStyle: one row per style, in its order");

// Keyword operators carry this symbol in place of a real one, and Operator::text then prints their
// words instead of a symbol spelling.
constexpr Sym kWord = Sym::Other;

// clang-format off
constexpr std::array<Operator, 60> kOperators{{
    {kWord, "OR", OpForm::Binary, OpGroup::Or, 0},
    {kWord, "AND", OpForm::Binary, OpGroup::And, 0},
    {Sym::Equals, {}, OpForm::Binary, OpGroup::Comparison, 0},
    {Sym::DoubleEquals, {}, OpForm::Binary, OpGroup::Comparison, kDoubleEquals},
    {Sym::NotEqualsAngle, {}, OpForm::Binary, OpGroup::Comparison, 0},
    {Sym::NotEquals, {}, OpForm::Binary, OpGroup::Comparison, 0},
    {Sym::Less, {}, OpForm::Binary, OpGroup::Comparison, 0},
    {Sym::Greater, {}, OpForm::Binary, OpGroup::Comparison, 0},
    {Sym::LessEquals, {}, OpForm::Binary, OpGroup::Comparison, 0},
    {Sym::GreaterEquals, {}, OpForm::Binary, OpGroup::Comparison, 0},
    {Sym::NullSafeEquals, {}, OpForm::Binary, OpGroup::Comparison, kNullSafeEquals},
    {Sym::NotLess, {}, OpForm::Binary, OpGroup::Comparison, kNotLessGreater},
    {Sym::NotGreater, {}, OpForm::Binary, OpGroup::Comparison, kNotLessGreater},
    {kWord, "IS", OpForm::Is, OpGroup::Is, 0},
    {kWord, "ISNULL", OpForm::NullTest, OpGroup::Is, kPostfixNullTests},
    {kWord, "NOTNULL", OpForm::NullTest, OpGroup::Is, kPostfixNullTests},
    {kWord, "IN", OpForm::In, OpGroup::Pattern, 0},
    {kWord, "BETWEEN", OpForm::Between, OpGroup::Pattern, 0},
    {kWord, "LIKE", OpForm::Like, OpGroup::Pattern, 0},
    {kWord, "ILIKE", OpForm::Like, OpGroup::Pattern, kILike},
    {kWord, "RLIKE", OpForm::Like, OpGroup::Pattern, kRLike},
    {kWord, "REGEXP", OpForm::Like, OpGroup::Pattern, kRLike},
    {kWord, "SIMILAR TO", OpForm::Like, OpGroup::Pattern, kSimilarTo},
    {kWord, "GLOB", OpForm::Like, OpGroup::Pattern, kGlob},
    {Sym::DoubleTilde, {}, OpForm::Binary, OpGroup::Other, kLikeOperators},
    {Sym::NotDoubleTilde, {}, OpForm::Binary, OpGroup::Other, kLikeOperators},
    {Sym::DoubleTildeStar, {}, OpForm::Binary, OpGroup::Other, kLikeOperators},
    {Sym::NotDoubleTildeStar, {}, OpForm::Binary, OpGroup::Other, kLikeOperators},
    {Sym::CaretAt, {}, OpForm::Binary, OpGroup::Other, kStartsWithOperator},
    {Sym::ContainsArrow, {}, OpForm::Binary, OpGroup::Other, kContainmentOperators},
    {Sym::ContainedArrow, {}, OpForm::Binary, OpGroup::Other, kContainmentOperators},
    {Sym::DoubleAmpersand, {}, OpForm::Binary, OpGroup::Other, kContainmentOperators},
    {Sym::Tilde, {}, OpForm::Binary, OpGroup::Other, kRegexOperators},
    {Sym::NotRegex, {}, OpForm::Binary, OpGroup::Other, kRegexOperators},
    {Sym::IRegex, {}, OpForm::Binary, OpGroup::Other, kRegexOperators},
    {Sym::NotIRegex, {}, OpForm::Binary, OpGroup::Other, kRegexOperators},
    {Sym::Arrow, {}, OpForm::Binary, OpGroup::Other, kJsonArrows},
    {Sym::LongArrow, {}, OpForm::Binary, OpGroup::Other, kJsonArrows},
    {Sym::Hash, {}, OpForm::Binary, OpGroup::Other, kHashXor},
    {Sym::Concat, {}, OpForm::Binary, OpGroup::Concat, 0},
    {Sym::Pipe, {}, OpForm::Binary, OpGroup::BitOr, kBitwiseAndOr},
    {Sym::Ampersand, {}, OpForm::Binary, OpGroup::BitAnd, kBitwiseAndOr},
    {Sym::Caret, {}, OpForm::Binary, OpGroup::BitXor, kCaretXor},
    {Sym::Caret, {}, OpForm::Binary, OpGroup::Power, kCaretPower},
    {Sym::DoubleStar, {}, OpForm::Binary, OpGroup::Power, kDuckOperators},
    {Sym::ShiftLeft, {}, OpForm::Binary, OpGroup::Shift, kShiftOperators},
    {Sym::ShiftRight, {}, OpForm::Binary, OpGroup::Shift, kShiftOperators},
    {Sym::Plus, {}, OpForm::Binary, OpGroup::Additive, 0},
    {Sym::Minus, {}, OpForm::Binary, OpGroup::Additive, 0},
    {Sym::Star, {}, OpForm::Binary, OpGroup::Multiplicative, 0},
    {Sym::Slash, {}, OpForm::Binary, OpGroup::Multiplicative, 0},
    {Sym::Percent, {}, OpForm::Binary, OpGroup::Multiplicative, 0},
    {Sym::DoubleSlash, {}, OpForm::Binary, OpGroup::Multiplicative, kDuckOperators},
    {kWord, "DIV", OpForm::Binary, OpGroup::Multiplicative, kDivKeyword},
    {kWord, "AT TIME ZONE", OpForm::AtTimeZone, OpGroup::AtTimeZone, kAtTimeZone},
    {kWord, "COLLATE", OpForm::Collate, OpGroup::Collate, 0},
    {Sym::DoubleColon, {}, OpForm::Cast, OpGroup::Postfix, kDoubleColonCast},
    {Sym::LeftBracket, {}, OpForm::Subscript, OpGroup::Postfix, kSubscripts},
    {Sym::Colon, {}, OpForm::Path, OpGroup::Postfix, kColonPath},
    // Both sides are rows, complete before the keyword: it binds tighter than anything around.
    {kWord, "OVERLAPS", OpForm::Overlaps, OpGroup::Postfix, kOverlaps},
}};
// clang-format on

// Number of tokens from the start of `tokens` that spell the keywords `words`, or 0.
std::size_t match_words(std::string_view words, std::span<const Token> tokens) {
    // Counts matched tokens one word at a time. For "AT TIME ZONE" against AT, TIME, ZONE, x: AT
    // gives n = 1, TIME gives n = 2, and ZONE has no space after it, so 3 is returned.
    std::size_t n = 0;
    while (true) {
        const std::size_t space = words.find(' ');
        const std::string_view word = words.substr(0, space);
        // Running out of tokens before the words run out, or any word differing, rejects the whole
        // spelling; a partial match never counts.
        if (n >= tokens.size() || !tokens[n].is_keyword(word)) return 0;
        ++n;
        if (space == std::string_view::npos) return n;
        words.remove_prefix(space + 1);
    }
}

}  // namespace

// Example: a dialect with the PostgreSQL style reads row 0, where Is is 40, below Comparison at
// 50, and Pattern is 60. The Spark SQL style reads row 1, where all four predicate groups are 50.
int precedence(Dialect dialect, OpGroup group) {
    // The static_assert above ties the row count to the PrecedenceStyle enumerators, so any style
    // the dialect reports has a row.
    const auto style = static_cast<std::size_t>(dialect_info(dialect).precedence);
    return kPrecedence[style][static_cast<std::size_t>(group)];
}

// Returns every entry unfiltered; callers that need one dialect's operators check each entry's
// needs against that dialect's features themselves.
std::span<const Operator> operator_table() {
    return kOperators;
}

// Only the first token decides which entries are tried. A symbol token is compared only against
// symbol entries. A word token is compared only against keyword entries, which may span several
// tokens.
std::optional<OperatorMatch> match_operator(Dialect dialect, std::span<const Token> tokens) {
    if (tokens.empty()) return std::nullopt;
    const Token& first = tokens[0];
    // Numbers, strings and other token kinds never start an operator.
    if (first.kind != TokenKind::Symbol && first.kind != TokenKind::Word) return std::nullopt;
    const std::uint64_t features = dialect_info(dialect).features;
    for (const Operator& op : kOperators) {
        // A non-zero needs value is a set of feature bits, and the dialect has to share at least
        // one of them. Example: ^ reads as BitXor where kCaretXor is set and as Power where only
        // kCaretPower is set; with both set, the BitXor entry comes first and wins.
        if (op.needs != 0 && (features & op.needs) == 0) continue;
        if (first.kind == TokenKind::Symbol) {
            // The kWord guard keeps a symbol token whose sym is Other from matching a keyword
            // entry.
            if (op.symbol == first.sym && op.symbol != kWord) return OperatorMatch{&op, 1};
        } else if (op.symbol == kWord) {
            // match_words returns 0 on a mismatch, which also skips the branch. "SIMILAR TO"
            // yields a match of two tokens.
            if (std::size_t n = match_words(op.words, tokens)) return OperatorMatch{&op, n};
        }
    }
    // No entry allowed by the dialect's features matched.
    return std::nullopt;
}

}  // namespace tarvix::sql
