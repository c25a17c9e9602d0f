/*
 * Holds the catalogue of check rules that check_rules hands out as a span. Each entry pairs a rule
 * id with a one-line statement of what it is about, as SARIF rule descriptions carry it. A third
 * field is a flag, set only for the rules about files that cannot be read, which a command shows
 * whatever it selects.
 */
#include "core/src/check/rules.hpp"

namespace tarvix {

namespace {

// The seven entries flagged true come first, from read-error through invalid-definitions, and no
// later entry is flagged. The last four, the data-* rules, match the cases data_issues reports: a
// relation that could not be described, a missing column, a type that cannot carry the declared
// one, and an undeclared column. Each id appears once. Callers see this order, so inserting in the
// middle shifts every later position, while appending keeps existing positions.
constexpr RuleInfo kRules[] = {
    {"read-error", "a file that cannot be read as UTF-8 text", true},
    {"parse-error", "a file that is not well-formed YAML", true},
    {"invalid-model", "a model file that does not read as a model", true},
    {"invalid-manifest", "a manifest that does not read as a manifest", true},
    {"unsupported-version", "a manifest of another format version", true},
    {"bad-glob", "a model pattern of the manifest that is not a valid pattern", true},
    {"invalid-definitions", "a metrics.yml that does not read as metric definitions", true},
    {"unmatched-pattern", "a model pattern of the manifest that matches no file", false},
    {"duplicate-table", "two models for one table name", false},
    {"missing-connection", "a database source without a connection", false},
    {"unknown-connection", "a connection the manifest does not define", false},
    {"connection-kind", "a source format that differs from its connection's kind", false},
    {"missing-location", "a file source without a location", false},
    {"file-source-connection", "a file source that names a connection", false},
    {"missing-columns", "a csv or txt source without declared columns", false},
    {"duplicate-column", "two columns of one name", false},
    {"bad-column-type", "a column type that is not one of the logical types", false},
    {"multiple-time-dimensions", "more than one column marked time_dimension", false},
    {"duplicate-metric", "two metrics of one name in one table", false},
    {"empty-expr", "a metric with an empty expression", false},
    {"duplicate-view", "two views of one name", false},
    {"empty-view-sql", "a view with an empty SQL body", false},
    {"missing-deprecation-note", "a deprecated table without a deprecation note", false},
    {"unknown-table", "a relationship to a table the project does not have", false},
    {"missing-join-columns", "a relationship with neither `on` nor `columns`", false},
    {"conflicting-join-columns", "a relationship with both `on` and `columns`", false},
    {"unknown-column", "a reference to a column that is not declared", false},
    {"bad-expression",
     "a metric expression or filter that does not parse in a dialect of the project", false},
    {"not-aggregate", "a metric expression without an aggregate call", false},
    {"aggregate-in-filter", "a metric filter with an aggregate call", false},
    {"duplicate-metric-name", "one metric name on several tables", false},
    {"invalid-definition",
     "a definition of metrics.yml that does not read, or whose expression does not parse or "
     "calls an aggregate",
     false},
    {"unknown-metric-reference", "a definition naming what is no metric or definition", false},
    {"definition-cycle", "definitions of metrics.yml that name each other in a circle", false},
    {"definition-shadows-metric", "a definition named as a model metric", false},
    {"synonym-conflict", "a synonym that is another column's name or synonym", false},
    {"several-roads", "two relationships from one table to the same table", false},
    {"self-relationship", "a relationship from a table to itself", false},
    {"deprecated-reference", "a metric that uses a deprecated column", false},
    {"unreachable-reference",
     "a metric reference to a table reached only across a fan-out, or not at all", false},
    {"ambiguous-road", "a metric reference to a table that several roads of the same length reach",
     false},
    {"time-dimension-type", "a time_dimension column whose type is not a date or timestamp", false},
    {"missing-description", "a table, column or metric without a description", false},
    {"definition-missing-description", "a definition of metrics.yml without a description", false},
    {"missing-grain", "a table without a grain", false},
    {"missing-owner", "a table without an owner", false},
    {"missing-primary-key", "a table without a primary key column", false},
    {"missing-context", "a metric without agent-facing context", false},
    {"missing-example-queries", "a metric without example questions", false},
    {"data-unreadable", "a table whose data could not be described", false},
    {"data-missing-column", "a declared column that is not in the table's data", false},
    {"data-type-mismatch", "a declared column whose data has a type that cannot carry it", false},
    {"data-undeclared-column", "a column of a table's data that the model does not declare", false},
};

}  // namespace

// The constexpr array has static storage, so the span stays valid for the program's life and
// always covers all 53 entries.
std::span<const RuleInfo> check_rules() {
    return kRules;
}

}  // namespace tarvix
