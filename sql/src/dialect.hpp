// The SQL dialects and the table of their properties.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/model/model.hpp"

namespace tarvix::sql {

// Declared order is part of the contract: it indexes the property table.
enum class Dialect { DuckDb, Postgres, Databricks, Snowflake, SqlServer };

// Lexical and grammatical switches that tell the dialects apart.
enum Feature : std::uint64_t {
    kBacktickIdentifiers = 1ull << 0,  // `name`
    kBracketIdentifiers = 1ull << 1,   // [name]
    kDoubleQuotedStrings = 1ull << 2,  // "text" is a string, not an identifier
    kEscapeStrings = 1ull << 4,        // E'a\nb'
    kNationalStrings = 1ull << 5,      // N'text'
    kDollarStrings = 1ull << 6,        // $$text$$, $tag$text$tag$
    kSlashComments = 1ull << 7,        // // comment
    kDoubleColonCast = 1ull << 8,      // x::INT
    kColonPath = 1ull << 9,            // v:key.sub[0]
    kFilterClause = 1ull << 10,        // agg(x) FILTER (WHERE ...)
    kILike = 1ull << 11,
    kSimilarTo = 1ull << 12,
    kRLike = 1ull << 13,           // RLIKE / REGEXP
    kRegexOperators = 1ull << 14,  // ~ !~ ~* !~*
    kJsonArrows = 1ull << 15,      // -> ->>
    kLambdas = 1ull << 16,         // x -> x + 1 inside function arguments
    kBracketArrays = 1ull << 17,   // [1, 2]
    kBraceStructs = 1ull << 18,    // {'a': 1}
    kArrayKeyword = 1ull << 19,    // ARRAY[1, 2]
    kSubscripts = 1ull << 20,      // x[1]
    kSlices = 1ull << 21,          // x[1:2]
    kTypedLiterals = 1ull << 22,   // DATE '2024-01-01', INTERVAL ...
    kTryCast = 1ull << 23,
    kSqlFunctionForms =
        1ull << 24,                // EXTRACT(.. FROM ..), POSITION(.. IN ..), SUBSTRING(.. FROM ..)
    kArrowNamedArgs = 1ull << 25,  // f(name => value)
    kAssignNamedArgs = 1ull << 26,       // f(name := value)
    kDoubleEquals = 1ull << 27,          // ==
    kNullSafeEquals = 1ull << 28,        // <=>
    kDuckOperators = 1ull << 29,         // // and **
    kDivKeyword = 1ull << 30,            // a DIV b
    kSubstringFrom = 1ull << 31,         // SUBSTRING(x FROM a FOR b)
    kAtTimeZone = 1ull << 32,            // x AT TIME ZONE 'UTC'
    kNullsTreatment = 1ull << 33,        // f(x) IGNORE NULLS OVER (...)
    kBackslashQuote = 1ull << 35,        // a quote inside a literal is written \' ('' reads as two)
    kAdjacentStrings = 1ull << 36,       // 'it' 's' is one literal
    kNumberSuffixes = 1ull << 37,        // 10L, 1.5BD
    kIntervalNumbers = 1ull << 38,       // INTERVAL 5 DAY
    kIntervalExpressions = 1ull << 39,   // INTERVAL (n) DAY
    kBitwiseAndOr = 1ull << 40,          // a & b, a | b
    kCaretXor = 1ull << 41,              // a ^ b is exclusive or
    kCaretPower = 1ull << 42,            // a ^ b is a power
    kShiftOperators = 1ull << 43,        // << >>
    kGlob = 1ull << 44,                  // a GLOB 'p*'
    kLikeOperators = 1ull << 45,         // ~~ !~~ ~~* !~~*: LIKE, NOT LIKE, ILIKE, NOT ILIKE
    kStartsWithOperator = 1ull << 46,    // a ^@ 'prefix'
    kContainmentOperators = 1ull << 47,  // @> <@ && on arrays and lists
    kKeywordLambdas = 1ull << 48,        // lambda x, y: x + y inside function arguments
    kLikeQuantifiers = 1ull << 49,       // a LIKE ANY ('x%', 'y%'), NOT ILIKE ALL (...)
    kBetweenSymmetric = 1ull << 50,      // a BETWEEN SYMMETRIC 10 AND 1 (and ASYMMETRIC)
    kPostfixNullTests = 1ull << 51,      // a ISNULL, a NOTNULL
    kNotLessGreater = 1ull << 52,        // a !< b, a !> b: not less, not greater
    kHashXor = 1ull << 53,               // a # b is exclusive or
    kSquareRootPrefix = 1ull << 54,      // |/ x
    kAbsolutePrefix = 1ull << 55,        // @ x
    kOverlaps = 1ull << 56,              // (s1, e1) OVERLAPS (s2, e2)
    kBangNot = 1ull << 57,               // !x is NOT x
    kHexStrings = 1ull << 58,            // X'1F'
    kInBrackets = 1ull << 59,            // a IN [1, 2]
};

// Binding strengths of the operator groups; each style is one row of the operator table.
enum class PrecedenceStyle : std::uint8_t {
    Postgres,   // IS below comparison, LIKE/IN/BETWEEN above it, other operators above those
    Spark,      // predicates on one level, bitwise operators between comparison and arithmetic
    Snowflake,  // predicates on one level, || with + and -
    TSql,       // predicates on one level, bitwise & | ^ with + and -
};
inline constexpr std::size_t kPrecedenceStyles = 4;

// How a backslash inside a quoted string is read; ordinary strings take the dialect's style.
enum class EscapeStyle : std::uint8_t {
    None,       // a backslash is an ordinary character
    Postgres,   // E'...': C escapes, \o[oo] octal and \x[h] hex bytes, \uXXXX, \UXXXXXXXX
    Snowflake,  // C escapes, \ooo octal, \xhh hex, \uhhhh; any other character stands for itself
    Spark,      // \0 \b \n \r \t \Z, \ooo octal, \uXXXX; \% and \_ keep their backslash (LIKE)
};

// a IS NOT DISTINCT FROM b, or the dialect's own spelling of it.
struct NullSafeEquality {
    std::string_view open = "";
    std::string_view middle = " IS NOT DISTINCT FROM ";
    std::string_view close = "";
};

// How a time is moved by a count of a unit.
enum class TimeShift : std::uint8_t {
    Interval,  // (t + INTERVAL '3' MONTH), (t - INTERVAL '7' DAY)
    DateAdd,   // DATEADD(month, 3, t), DATEADD(day, -7, t)
};

// An integer part of a date or timestamp, read as a dimension `column:part`: it groups rows
// across the larger periods (every Monday together), unlike a grain's buckets.
enum class DatePart : std::uint8_t {
    DayOfWeek,      // ISO: 1 = Monday ... 7 = Sunday
    DayOfMonth,     // 1 ... 31
    DayOfYear,      // 1 ... 366
    WeekOfYear,     // ISO week: 1 ... 53, week 1 holds the year's first Thursday
    MonthOfYear,    // 1 ... 12
    QuarterOfYear,  // 1 ... 4
    HourOfDay,      // 0 ... 23
};
inline constexpr std::array<EnumName, 7> kDatePartNames{{
    {"day_of_week", "day_of_week"},
    {"day_of_month", "day_of_month"},
    {"day_of_year", "day_of_year"},
    {"week_of_year", "week_of_year"},
    {"month_of_year", "month_of_year"},
    {"quarter_of_year", "quarter_of_year"},
    {"hour_of_day", "hour_of_day"},
}};

// How the statement renderer writes the parts of a SELECT that differ between engines.
struct StatementShape {
    // DATETRUNC(grain, col) with a bare grain instead of date_trunc('grain', col).
    bool bare_grain_datetrunc = false;
    // SELECT TOP (n) instead of a trailing LIMIT n.
    bool top_limit = false;
    // GROUP BY repeats the grouped expressions; positions are not accepted.
    bool group_by_expressions = false;
    // File sources with a location are read through table functions (read_parquet('...')).
    bool file_table_functions = false;
    // Equality that holds when both sides are NULL, written open + a + middle + b + close, in
    // a form the engine can use as a FULL OUTER JOIN condition (PostgreSQL joins fully only on
    // hashable or mergeable equality, which `ARRAY[a] = ARRAY[b]` is: it compares NULL elements
    // as equal).
    NullSafeEquality null_safe_equals;
    // Text literals the renderer writes itself (a LIKE pattern of compile_values) are N'...':
    // a plain literal is read in the database's code page, which may not hold every character.
    bool national_text = false;
    // Moving a bucket's start by a period (offsets, windows, the end of a bucket).
    TimeShift time_shift = TimeShift::Interval;
    // Written after `AS` in `WITH rows AS ... (` where the statement reads the table expression
    // more than once: DuckDB would otherwise compute it again for each reference (PostgreSQL
    // keeps one named twice on its own). Empty: no keyword.
    std::string_view materialized = "";
    // The type a time bucket or a time literal is cast to where a timestamp is needed.
    std::string_view timestamp_type = "TIMESTAMP";
    // ORDER BY key NULLS FIRST / NULLS LAST; without it, NULLs are placed by a CASE key first.
    bool nulls_clause = true;
    // Each DatePart as an integer expression, `{}` standing for the column (perhaps twice).
    // Every engine gives the same numbers whatever its session settings (week start, DATEFIRST).
    std::array<std::string_view, kDatePartNames.size()> date_parts = {};
};

// Calls whose first argument is a date part or type keyword, not a column: DATEADD(day, 1, x).
struct KeywordArgumentCalls {
    std::span<const std::string_view> names;  // upper case, matched ignoring ASCII case
    // Empty: any bare name first. Otherwise the form is read only with three arguments and
    // one of these units first (DATEDIFF(end, start) keeps its columns).
    std::span<const std::string_view> units;
};

// How one of the engines' aggregates over a value x is written in a dialect: as a call
// `name(x)` (`name(x, p)` for a quantile p), or as an ordered-set aggregate
// `name(p) WITHIN GROUP (ORDER BY x)` (`name() WITHIN GROUP (ORDER BY x)` without p). An empty
// name: the dialect has no such form.
struct AggregateSpelling {
    std::string_view call = "";
    std::string_view within_group = "";
};

// The aggregates whose spelling differs between engines, each the same value wherever it is
// written: a metric names one in any dialect's spelling, and each dialect writes its own.
struct EngineAggregates {
    AggregateSpelling quantile_cont;  // exact, interpolated between the two nearest values
    AggregateSpelling quantile_disc;  // exact, the first value at or past the fraction
    AggregateSpelling approx_quantile;
    AggregateSpelling approx_count_distinct;
    AggregateSpelling median;  // none: quantile_cont at 0.5
    AggregateSpelling mode;    // the most frequent value
};

struct DialectInfo {
    Dialect dialect;
    std::string_view print_name;
    std::string_view display_name;          // the engine as messages name it: "SQL Server"
    std::array<std::string_view, 3> names;  // accepted by dialect_from_str_loose; "" pads
    // Another accepted name that help texts show beside the one results use: "spark"; or "".
    std::string_view help_alias;
    // The manifest's connection kind whose engine speaks the dialect.
    ConnectionKind connection_kind;
    char quote;  // quote character of rewritten identifiers
    std::uint64_t features;
    PrecedenceStyle precedence;
    EscapeStyle string_escapes;  // of '...' strings, and of "..." where those are strings
    KeywordArgumentCalls keyword_argument_calls;
    StatementShape statement;
    EngineAggregates aggregates;
};

const DialectInfo& dialect_info(Dialect dialect);
// True when the dialect has any of the features in `features`.
inline bool has(Dialect dialect, std::uint64_t features) {
    return (dialect_info(dialect).features & features) != 0;
}

inline constexpr std::array<Dialect, 5> kAllDialects{
    Dialect::DuckDb, Dialect::Postgres, Dialect::Databricks, Dialect::Snowflake, Dialect::SqlServer,
};

// The dialect of a caller that names none; its first accepted name is the one to show.
inline constexpr Dialect kDefaultDialect = Dialect::DuckDb;

// The dialect of a connection kind's engine; none for engines without a dialect row.
std::optional<Dialect> dialect_of(ConnectionKind kind);

// Lower-cases ASCII letters only, trims nothing, and matches the accepted names exactly.
std::optional<Dialect> dialect_from_str_loose(std::string_view name);

// Quote character of rewritten identifiers: '"', '`' or '[' (the opening bracket).
char quote_char(Dialect dialect);

// Quotes any name with the dialect's identifier quotes, doubling the closing quote inside.
std::string quote(Dialect dialect, std::string_view name);

// The same quoting for an explicit quote character; 0 returns the name unchanged. With '\'' it
// writes a string literal whose quotes are doubled.
void append_quoted(std::string& out, std::string_view name, char quote);

}  // namespace tarvix::sql

namespace tarvix {
template <>
constexpr std::span<const EnumName> enum_names<sql::DatePart>() {
    return sql::kDatePartNames;
}
}  // namespace tarvix
