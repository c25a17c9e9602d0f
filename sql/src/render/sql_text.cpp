/*
 * Helpers that each return a fragment of statement text built from their arguments and, for
 * several of them, the dialect's statement settings from dialect_info.
 */
#include "sql/src/render/sql_text.hpp"

#include "sql/src/read/query.hpp"

namespace tarvix::sql {

std::string column_ref(Dialect dialect, std::string_view table, std::string_view column) {
    return quote(dialect, table) + "." + quote(dialect, column);
}

std::string positions(std::size_t count) {
    std::string out;
    // A count of 0 gives an empty string; 3 gives "1, 2, 3".
    for (std::size_t i = 1; i <= count; ++i) {
        if (i > 1) out += ", ";
        out += std::to_string(i);
    }
    return out;
}

std::string conjunction(const std::vector<FilterTerm>& terms) {
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) out += " AND ";
        // A lone disjunction stays bare, since no AND is joined to it that would bind more
        // tightly.
        const bool wrap = terms.size() > 1 && terms[i].disjunction;
        if (wrap) out += '(';
        out += terms[i].text;
        if (wrap) out += ')';
    }
    return out;
}

std::string bound_literal(std::string_view bound, Dialect dialect) {
    const bool time = has_time_of_day(bound);
    std::string text(bound);
    // Position 10 follows a ten-character date, so the separator between date and time becomes a
    // space.
    if (time) text[10] = ' ';
    std::string literal;
    append_quoted(literal, text, '\'');
    // Dialects with typed literals prefix DATE or TIMESTAMP; the others cast, a date to DATE and a
    // time to the dialect's timestamp type.
    if (has(dialect, kTypedLiterals)) return (time ? "TIMESTAMP " : "DATE ") + literal;
    if (!time) return "CAST(" + literal + " AS DATE)";
    return "CAST(" + literal + " AS " +
           std::string(dialect_info(dialect).statement.timestamp_type) + ")";
}

std::string cte_materialized(Dialect dialect) {
    const std::string_view keyword = dialect_info(dialect).statement.materialized;
    // An empty keyword gives an empty string; otherwise a leading space separates it from what
    // precedes.
    return keyword.empty() ? std::string() : " " + std::string(keyword);
}

std::string date_part_value(DatePart part, std::string_view column, Dialect dialect) {
    const std::string_view form =
        dialect_info(dialect).statement.date_parts[static_cast<std::size_t>(part)];
    std::string out;
    std::size_t from = 0;
    // Each {} in the form is replaced with the column; a form without {} is returned as it is.
    for (std::size_t at = form.find("{}"); at != std::string_view::npos;
         at = form.find("{}", from)) {
        out.append(form.substr(from, at - from)).append(column);
        from = at + 2;
    }
    out.append(form.substr(from));
    return out;
}

std::string cast_to_timestamp(const std::string& expr, Dialect dialect) {
    return "CAST(" + expr + " AS " + std::string(dialect_info(dialect).statement.timestamp_type) +
           ")";
}

std::string null_safe_equal(Dialect dialect, const std::string& a, const std::string& b) {
    const NullSafeEquality& equal = dialect_info(dialect).statement.null_safe_equals;
    return std::string(equal.open) + a + std::string(equal.middle) + b + std::string(equal.close);
}

}  // namespace tarvix::sql
