#include "expr/operators.hpp"

#include <array>

namespace tarvix::sql {
namespace {

constexpr std::size_t kGroups = static_cast<std::size_t>(OpGroup::Postfix) + 1;
using Row = std::array<std::uint8_t, kGroups>;

// clang-format off
// Columns follow OpGroup: Or And Not Is Cmp Pattern Other Concat BitOr BitXor BitAnd Shift
// Add Mul Power AtTimeZone Collate Unary Postfix.
// PostgreSQL (and DuckDB, which inherits its grammar): IS below comparison, LIKE/IN/BETWEEN
// above it, every other operator (||, ->, ~, &, |, <<) on one level above those.
constexpr Row kPostgresRow{10, 20, 30, 40, 50, 60, 70, 70, 70, 70, 70, 70, 80, 90, 100, 110, 120, 130, 140};
// Spark SQL: all predicates on one level; bitwise operators between comparison and arithmetic.
constexpr Row kDatabricksRow{10, 20, 30, 50, 50, 50, 50, 80, 60, 62, 64, 66, 80, 90, 100, 110, 120, 130, 140};
// Snowflake: predicates on one level, || with + and -.
constexpr Row kSnowflakeRow{10, 20, 30, 50, 50, 50, 50, 80, 70, 70, 70, 70, 80, 90, 100, 110, 120, 130, 140};
// T-SQL: bitwise & | ^ with + and -.
constexpr Row kSqlServerRow{10, 20, 30, 50, 50, 50, 50, 80, 80, 80, 80, 80, 80, 90, 100, 110, 120, 130, 140};

// clang-format on
constexpr std::array<const Row*, 5> kRows{&kPostgresRow, &kPostgresRow, &kDatabricksRow,
                                          &kSnowflakeRow, &kSqlServerRow};

constexpr std::uint8_t bit(Dialect d) {
    return static_cast<std::uint8_t>(1u << static_cast<int>(d));
}
constexpr std::uint8_t kAll = 0x1f;
constexpr std::uint8_t kPgDuck = bit(Dialect::Postgres) | bit(Dialect::DuckDb);

struct Entry {
    std::string_view spelling;
    OpGroup group;
    bool keyword;
    std::uint8_t dialects;
};

constexpr std::array<Entry, 32> kBinaryOperators{{
    {"OR", OpGroup::Or, true, kAll},
    {"AND", OpGroup::And, true, kAll},
    {"=", OpGroup::Comparison, false, kAll},
    {"==", OpGroup::Comparison, false, bit(Dialect::DuckDb) | bit(Dialect::Databricks)},
    {"<>", OpGroup::Comparison, false, kAll},
    {"!=", OpGroup::Comparison, false, kAll},
    {"<", OpGroup::Comparison, false, kAll},
    {">", OpGroup::Comparison, false, kAll},
    {"<=", OpGroup::Comparison, false, kAll},
    {">=", OpGroup::Comparison, false, kAll},
    {"<=>", OpGroup::Comparison, false, bit(Dialect::Databricks)},
    {"~", OpGroup::Other, false, kPgDuck},
    {"!~", OpGroup::Other, false, kPgDuck},
    {"~*", OpGroup::Other, false, kPgDuck},
    {"!~*", OpGroup::Other, false, kPgDuck},
    {"->", OpGroup::Other, false, kPgDuck},
    {"->>", OpGroup::Other, false, kPgDuck},
    {"||", OpGroup::Concat, false, kAll},
    {"|", OpGroup::BitOr, false, kAll & ~bit(Dialect::Snowflake)},
    {"&", OpGroup::BitAnd, false, kAll & ~bit(Dialect::Snowflake)},
    {"^", OpGroup::BitXor, false, bit(Dialect::Databricks) | bit(Dialect::SqlServer)},
    {"^", OpGroup::Power, false, kPgDuck},
    {"**", OpGroup::Power, false, bit(Dialect::DuckDb)},
    {"<<", OpGroup::Shift, false, kPgDuck | bit(Dialect::Databricks) | bit(Dialect::SqlServer)},
    {">>", OpGroup::Shift, false, kPgDuck | bit(Dialect::Databricks) | bit(Dialect::SqlServer)},
    {"+", OpGroup::Additive, false, kAll},
    {"-", OpGroup::Additive, false, kAll},
    {"*", OpGroup::Multiplicative, false, kAll},
    {"/", OpGroup::Multiplicative, false, kAll},
    {"%", OpGroup::Multiplicative, false, kAll},
    {"//", OpGroup::Multiplicative, false, bit(Dialect::DuckDb)},
    {"DIV", OpGroup::Multiplicative, true, bit(Dialect::Databricks)},
}};

bool equals_upper(std::string_view word, std::string_view upper) {
    if (word.size() != upper.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}

}  // namespace

int precedence(Dialect dialect, OpGroup group) {
    return (*kRows[static_cast<std::size_t>(dialect)])[static_cast<std::size_t>(group)];
}

std::optional<BinaryOperator> find_binary_operator(Dialect dialect, std::string_view spelling,
                                                   bool is_word) {
    for (const Entry& e : kBinaryOperators) {
        if ((e.dialects & bit(dialect)) == 0 || e.keyword != is_word) continue;
        if (is_word ? equals_upper(spelling, e.spelling) : spelling == e.spelling) {
            return BinaryOperator{e.spelling, e.group, e.keyword};
        }
    }
    return std::nullopt;
}

}  // namespace tarvix::sql
