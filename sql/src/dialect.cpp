/*
 * Keeps one DialectInfo row per Dialect in kDialects, placed at the enum's value, so dialect_info
 * is a plain array lookup. A row holds the names accepted for the dialect, its connection kind,
 * identifier quote, syntax feature bits, precedence and escape styles, calls taking a keyword
 * first, statement shape (limit placement, grouping, time shifts, date-part templates) and
 * aggregate spellings. Static assertions tie the table to the enumeration's order and require a {}
 * in every date-part template. The lookup helpers scan the rows, and quote and append_quoted write
 * an identifier inside the dialect's quote, doubling the closing character.
 */
#include "sql/src/dialect.hpp"

#include "core/src/base/text.hpp"

namespace tarvix::sql {
namespace {

// Feature bits shared by the DuckDB and Postgres rows, each of which ORs in its own extras.
constexpr std::uint64_t kPostgresFamily =
    kDollarStrings | kDoubleColonCast | kFilterClause | kILike | kSimilarTo | kRegexOperators |
    kJsonArrows | kArrayKeyword | kSubscripts | kSlices | kTypedLiterals | kSqlFunctionForms |
    kEscapeStrings | kAssignNamedArgs | kSubstringFrom | kAtTimeZone | kBitwiseAndOr | kCaretPower |
    kShiftOperators | kLikeOperators | kStartsWithOperator | kContainmentOperators |
    kPostfixNullTests | kAbsolutePrefix | kHexStrings;

// Calls that take a date part or type keyword first, per dialect.
constexpr std::array<std::string_view, 9> kSqlServerKeywordCalls{
    "DATEADD",  "DATEDIFF",  "DATE_BUCKET", "DATEDIFF_BIG", "DATEPART",
    "DATENAME", "DATETRUNC", "CONVERT",     "TRY_CONVERT",
};
constexpr std::array<std::string_view, 8> kSnowflakeKeywordCalls{
    "DATEADD", "DATEDIFF", "DATE_TRUNC",   "DATE_PART",
    "TIMEADD", "TIMEDIFF", "TIMESTAMPADD", "TIMESTAMPDIFF",
};
// Used in the Databricks row together with kDatabricksUnits; the SQL Server and Snowflake rows
// pair their lists with no units.
constexpr std::array<std::string_view, 6> kDatabricksKeywordCalls{
    "DATEADD", "DATEDIFF", "DATE_ADD", "DATE_DIFF", "TIMESTAMPADD", "TIMESTAMPDIFF",
};
// Databricks reads the unit form only with three arguments and one of these units first;
// DATEDIFF(end, start) and DATE_ADD(start, days) take columns.
constexpr std::array<std::string_view, 11> kDatabricksUnits{
    "YEAR", "QUARTER", "MONTH",  "WEEK",        "DAY",         "DAYOFYEAR",
    "HOUR", "MINUTE",  "SECOND", "MILLISECOND", "MICROSECOND",
};

// Members left out of a row's designated initializers keep the defaults from DialectInfo's
// declaration. Each dialect has two spellings per aggregate, and an empty aggregate entry means
// the dialect has no such form. The seven date-part templates go in the same order in every row,
// ISO weekday first. In SQL Server's weekday form, 1900-01-02 gives a DATEDIFF of 1, so (1 % 7 +
// 7) % 7 + 1 = 2, and 1899-12-31 gives -1, so (-1 + 7) % 7 + 1 = 7.
constexpr std::array<DialectInfo, 5> kDialects{{
    {Dialect::DuckDb,
     "DuckDb",
     "DuckDB",
     {"duckdb", "", ""},
     "",
     ConnectionKind::Duckdb,
     '"',
     kPostgresFamily | kTryCast | kLambdas | kBracketArrays | kBraceStructs | kDoubleEquals |
         kDuckOperators | kNullsTreatment | kIntervalNumbers | kIntervalExpressions | kGlob |
         kKeywordLambdas | kInBrackets,
     PrecedenceStyle::Postgres,
     EscapeStyle::None,
     {},
     {.bare_grain_datetrunc = false,
      .top_limit = false,
      .group_by_expressions = false,
      .file_table_functions = true,
      .null_safe_equals = {},
      .time_shift = TimeShift::Interval,
      .materialized = "MATERIALIZED",
      .timestamp_type = "TIMESTAMP",
      .date_parts = {"isodow({})", "day({})", "dayofyear({})", "weekofyear({})", "month({})",
                     "quarter({})", "hour({})"}},
     {.quantile_cont = {"quantile_cont", "percentile_cont"},
      .quantile_disc = {"quantile_disc", "percentile_disc"},
      .approx_quantile = {"approx_quantile", ""},
      .approx_count_distinct = {"approx_count_distinct", ""},
      .median = {"median", ""},
      .mode = {"mode", "mode"}}},
    {Dialect::Postgres,
     "Postgres",
     "PostgreSQL",
     {"postgres", "postgresql", ""},
     "",
     ConnectionKind::Postgres,
     '"',
     kPostgresFamily | kNationalStrings | kArrowNamedArgs | kLikeQuantifiers | kBetweenSymmetric |
         kHashXor | kSquareRootPrefix | kOverlaps,
     PrecedenceStyle::Postgres,
     EscapeStyle::None,
     {},
     {.null_safe_equals = {"ARRAY[", "] = ARRAY[", "]"},
      .time_shift = TimeShift::Interval,
      .materialized = "",
      .timestamp_type = "TIMESTAMP",
      // EXTRACT gives a numeric: cast, so the values are integers as elsewhere.
      .date_parts =
          {"CAST(EXTRACT(ISODOW FROM {}) AS INTEGER)", "CAST(EXTRACT(DAY FROM {}) AS INTEGER)",
           "CAST(EXTRACT(DOY FROM {}) AS INTEGER)", "CAST(EXTRACT(WEEK FROM {}) AS INTEGER)",
           "CAST(EXTRACT(MONTH FROM {}) AS INTEGER)", "CAST(EXTRACT(QUARTER FROM {}) AS INTEGER)",
           "CAST(EXTRACT(HOUR FROM {}) AS INTEGER)"}},
     // No approximate aggregates, and no median: the interpolated quantile at 0.5.
     {.quantile_cont = {"", "PERCENTILE_CONT"},
      .quantile_disc = {"", "PERCENTILE_DISC"},
      .approx_quantile = {},
      .approx_count_distinct = {},
      .median = {},
      .mode = {"", "MODE"}}},
    {Dialect::Databricks,
     "Databricks",
     "Databricks",
     {"spark", "databricks", ""},
     "spark",
     ConnectionKind::Databricks,
     '`',
     kBacktickIdentifiers | kDoubleQuotedStrings | kBackslashQuote | kAdjacentStrings |
         kNumberSuffixes | kDoubleColonCast | kColonPath | kFilterClause | kILike | kRLike |
         kLambdas | kSubscripts | kTypedLiterals | kIntervalNumbers | kTryCast | kSqlFunctionForms |
         kArrowNamedArgs | kDoubleEquals | kNullSafeEquals | kDivKeyword | kSubstringFrom |
         kNullsTreatment | kBitwiseAndOr | kCaretXor | kShiftOperators | kLikeQuantifiers |
         kNotLessGreater | kBangNot | kHexStrings,
     PrecedenceStyle::Spark,
     EscapeStyle::Spark,
     {kDatabricksKeywordCalls, kDatabricksUnits},
     {.null_safe_equals = {"", " <=> ", ""},
      .time_shift = TimeShift::Interval,
      .materialized = "",
      .timestamp_type = "TIMESTAMP",
      // dayofweek counts from Sunday; weekday from Monday = 0.
      .date_parts = {"(weekday({}) + 1)", "dayofmonth({})", "dayofyear({})", "weekofyear({})",
                     "month({})", "quarter({})", "hour({})"}},
     {.quantile_cont = {"percentile", "percentile_cont"},
      .quantile_disc = {"", "percentile_disc"},
      .approx_quantile = {"approx_percentile", ""},
      .approx_count_distinct = {"approx_count_distinct", ""},
      .median = {"median", ""},
      .mode = {"mode", "mode"}}},
    {Dialect::Snowflake,
     "Snowflake",
     "Snowflake",
     {"snowflake", "", ""},
     "",
     ConnectionKind::Snowflake,
     '"',
     kDollarStrings | kSlashComments | kDoubleColonCast | kColonPath | kILike | kRLike | kLambdas |
         kBracketArrays | kBraceStructs | kSubscripts | kTypedLiterals | kTryCast |
         kSqlFunctionForms | kArrowNamedArgs | kNullsTreatment | kLikeQuantifiers,
     PrecedenceStyle::Snowflake,
     EscapeStyle::Snowflake,
     {kSnowflakeKeywordCalls, {}},
     {.null_safe_equals = {},
      .time_shift = TimeShift::DateAdd,
      .materialized = "",
      .timestamp_type = "TIMESTAMP",
      // DAYOFWEEK and WEEK follow the session's WEEK_START; the ISO forms do not.
      .date_parts = {"DAYOFWEEKISO({})", "DAYOFMONTH({})", "DAYOFYEAR({})", "WEEKISO({})",
                     "MONTH({})", "QUARTER({})", "HOUR({})"}},
     {.quantile_cont = {"", "PERCENTILE_CONT"},
      .quantile_disc = {"", "PERCENTILE_DISC"},
      .approx_quantile = {"APPROX_PERCENTILE", ""},
      .approx_count_distinct = {"APPROX_COUNT_DISTINCT", ""},
      .median = {"MEDIAN", ""},
      .mode = {"MODE", ""}}},
    {Dialect::SqlServer,
     "SqlServer",
     "SQL Server",
     {"tsql", "mssql", "sqlserver"},
     "tsql",
     ConnectionKind::Sqlserver,
     '[',
     kBracketIdentifiers | kNationalStrings | kTryCast | kAtTimeZone | kNullsTreatment |
         kBitwiseAndOr | kCaretXor | kShiftOperators | kNotLessGreater,
     PrecedenceStyle::TSql,
     EscapeStyle::None,
     {kSqlServerKeywordCalls, {}},
     {.bare_grain_datetrunc = true,
      .top_limit = true,
      .group_by_expressions = true,
      .file_table_functions = false,
      .null_safe_equals = {},
      .national_text = true,
      .time_shift = TimeShift::DateAdd,
      .materialized = "",
      .timestamp_type = "DATETIME2",
      .nulls_clause = false,
      // DATEPART(weekday, ...) follows the session's DATEFIRST: count days from Monday
      // 1900-01-01 instead (the outer modulo keeps earlier dates from going negative).
      .date_parts = {"((DATEDIFF(day, CAST('19000101' AS DATE), {}) % 7 + 7) % 7 + 1)",
                     "DATEPART(day, {})", "DATEPART(dayofyear, {})", "DATEPART(iso_week, {})",
                     "DATEPART(month, {})", "DATEPART(quarter, {})", "DATEPART(hour, {})"}},
     // PERCENTILE_CONT and PERCENTILE_DISC are window functions only: no exact quantile, median
     // or mode aggregates.
     {.quantile_cont = {},
      .quantile_disc = {},
      .approx_quantile = {"", "APPROX_PERCENTILE_CONT"},
      .approx_count_distinct = {"APPROX_COUNT_DISTINCT", ""},
      .median = {},
      .mode = {}}},
}};

// dialect_info indexes this array by the enum's value, so a row out of order would hand back
// another dialect's settings.
static_assert(
    [] {
        for (std::size_t i = 0; i < kDialects.size(); ++i) {
            if (static_cast<std::size_t>(kDialects[i].dialect) != i) return false;
        }
        return true;
    }(),
    "kDialects is indexed by Dialect: keep the rows in the enumeration's order");
// Together with the order check, this gives each Dialect exactly one row.
static_assert(kDialects.size() == kAllDialects.size(), "one row of kDialects per Dialect");
// Date-part templates are filled by putting the column expression in place of {}, so a template
// without one would drop the column.
static_assert(
    [] {
        for (const DialectInfo& info : kDialects) {
            for (std::string_view form : info.statement.date_parts) {
                if (form.find("{}") == std::string_view::npos) return false;
            }
        }
        return true;
    }(),
    "every row spells every DatePart, with {} for the column");
static_assert(
    [] {
        for (std::size_t i = 0; i < kAllDialects.size(); ++i) {
            if (static_cast<std::size_t>(kAllDialects[i]) != i) return false;
        }
        return true;
    }(),
    "kAllDialects lists every Dialect in the enumeration's order");

}  // namespace

// Constant time: the assertions above make a Dialect's value its row's position.
const DialectInfo& dialect_info(Dialect dialect) {
    return kDialects[static_cast<std::size_t>(dialect)];
}

std::optional<Dialect> dialect_from_str_loose(std::string_view name) {
    // Matching ignores ASCII case, so "MSSQL" and "SqlServer" both find SQL Server and
    // "PostgreSQL" finds Postgres. Empty slots in `names` are skipped and so match nothing.
    const std::string lowered = ascii_lower(name);
    for (const DialectInfo& info : kDialects) {
        for (std::string_view accepted : info.names) {
            if (!accepted.empty() && accepted == lowered) return info.dialect;
        }
    }
    return std::nullopt;
}

// Returns the first row with that connection kind; each row in the table has a different kind.
std::optional<Dialect> dialect_of(ConnectionKind kind) {
    for (const DialectInfo& info : kDialects) {
        if (info.connection_kind == kind) return info.dialect;
    }
    return std::nullopt;
}

char quote_char(Dialect dialect) {
    return dialect_info(dialect).quote;
}

// A quote of 0 writes the name bare. Otherwise '[' closes with ']' and any other quote closes with
// itself, and each closing character inside the name is doubled: `a]b` under '[' becomes [a]]b],
// and `say"x` under '"' becomes "say""x".
void append_quoted(std::string& out, std::string_view name, char quote) {
    if (quote == 0) {
        out += name;
        return;
    }
    const char close = quote == '[' ? ']' : quote;
    out += quote;
    for (char c : name) {
        out += c;
        if (c == close) out += c;
    }
    out += close;
}

std::string quote(Dialect dialect, std::string_view name) {
    std::string out;
    // Reserving two extra bytes covers the surrounding quotes; doubled characters inside the name
    // can still grow the string.
    out.reserve(name.size() + 2);
    append_quoted(out, name, quote_char(dialect));
    return out;
}

}  // namespace tarvix::sql
