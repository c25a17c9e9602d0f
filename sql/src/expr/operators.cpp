#include "expr/operators.hpp"

#include <array>

#include "core/src/text.hpp"

namespace tarvix::sql {
namespace {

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

struct Entry {
    std::string_view spelling;
    OpGroup group;
    bool keyword;
    std::uint64_t needs;  // features of which the dialect needs one; 0 for every dialect
};

constexpr std::array<Entry, 32> kBinaryOperators{{
    {"OR", OpGroup::Or, true, 0},
    {"AND", OpGroup::And, true, 0},
    {"=", OpGroup::Comparison, false, 0},
    {"==", OpGroup::Comparison, false, kDoubleEquals},
    {"<>", OpGroup::Comparison, false, 0},
    {"!=", OpGroup::Comparison, false, 0},
    {"<", OpGroup::Comparison, false, 0},
    {">", OpGroup::Comparison, false, 0},
    {"<=", OpGroup::Comparison, false, 0},
    {">=", OpGroup::Comparison, false, 0},
    {"<=>", OpGroup::Comparison, false, kNullSafeEquals},
    {"~", OpGroup::Other, false, kRegexOperators},
    {"!~", OpGroup::Other, false, kRegexOperators},
    {"~*", OpGroup::Other, false, kRegexOperators},
    {"!~*", OpGroup::Other, false, kRegexOperators},
    {"->", OpGroup::Other, false, kJsonArrows},
    {"->>", OpGroup::Other, false, kJsonArrows},
    {"||", OpGroup::Concat, false, 0},
    {"|", OpGroup::BitOr, false, kBitwiseAndOr},
    {"&", OpGroup::BitAnd, false, kBitwiseAndOr},
    {"^", OpGroup::BitXor, false, kCaretXor},
    {"^", OpGroup::Power, false, kCaretPower},
    {"**", OpGroup::Power, false, kDuckOperators},
    {"<<", OpGroup::Shift, false, kShiftOperators},
    {">>", OpGroup::Shift, false, kShiftOperators},
    {"+", OpGroup::Additive, false, 0},
    {"-", OpGroup::Additive, false, 0},
    {"*", OpGroup::Multiplicative, false, 0},
    {"/", OpGroup::Multiplicative, false, 0},
    {"%", OpGroup::Multiplicative, false, 0},
    {"//", OpGroup::Multiplicative, false, kDuckOperators},
    {"DIV", OpGroup::Multiplicative, true, kDivKeyword},
}};

}  // namespace

int precedence(Dialect dialect, OpGroup group) {
    const auto style = static_cast<std::size_t>(dialect_info(dialect).precedence);
    return kPrecedence[style][static_cast<std::size_t>(group)];
}

std::optional<BinaryOperator> find_binary_operator(Dialect dialect, std::string_view spelling,
                                                   bool is_word) {
    const std::uint64_t features = dialect_info(dialect).features;
    for (const Entry& e : kBinaryOperators) {
        if ((e.needs != 0 && (features & e.needs) == 0) || e.keyword != is_word) continue;
        if (is_word ? ascii_iequals(spelling, e.spelling) : spelling == e.spelling) {
            return BinaryOperator{e.spelling, e.group, e.keyword};
        }
    }
    return std::nullopt;
}

}  // namespace tarvix::sql
