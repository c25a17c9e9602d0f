#include "sql/src/render/combined.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "sql/src/expr/printer.hpp"
#include "sql/src/render/period_values.hpp"
#include "sql/src/render/sql_text.hpp"

namespace tarvix::sql {
namespace {

// How the combined statement names what its parts give.
class Combination {
  public:
    Combination(const RenderContext& context, const Plan& plan)
        : dialect_(context.dialect), plan_(plan), framed_(!plan.periods.empty()) {
        name_grouped_columns();
        for (std::size_t i = 0; i < plan.parts.size(); ++i) {
            part_names_.push_back(plan.split_axes ? "_p" + std::to_string(i + 1)
                                                  : std::string(plan.parts[i].base->table.name));
            aliases_.push_back(quote(dialect_, part_names_.back()));
        }
        // Beside periods each part's metric is the combined rows' column `_m<n>`.
        for (std::size_t i = 0; i < plan.parts.size() && framed_; ++i) {
            auto& columns = metric_columns_.emplace_back();
            for (const Metric* metric : plan.parts[i].metrics) {
                columns.push_back("_m" + std::to_string(row_items_.size() + 1));
                row_items_.push_back(member(i, metric->name) + " AS " +
                                     quote(dialect_, columns.back()));
            }
        }
        for (std::size_t k = 0; k < plan.periods.size(); ++k) {
            period_aliases_.push_back("_d" + std::to_string(k + 1));
        }
    }

    // Period definitions read the combined rows as the buckets they are computed for: the
    // parts are combined in a common table expression, and each period joins it.
    bool framed() const { return framed_; }
    const OutputNames& inner() const { return inner_; }
    const std::vector<std::string>& group_inner() const { return group_inner_; }
    const std::vector<std::string>& row_items() const { return row_items_; }
    const std::string& alias(std::size_t part) const { return aliases_[part]; }
    const std::string& period_alias(std::size_t k) const { return period_aliases_[k]; }

    std::string member(std::size_t part, const std::string& name) const {
        return aliases_[part] + "." + quote(dialect_, name);
    }

    // A grouped column as far as the first `count` parts have it.
    std::string merged(std::size_t count, const std::string& name) const {
        if (count == 1) return member(0, name);
        std::string out = "COALESCE(";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out += ", ";
            out += member(i, name);
        }
        return out + ")";
    }

    // The combined rows' column holding a part's metric (beside periods).
    const std::string& metric_column(std::size_t part, const Metric* metric) const {
        const auto& own = plan_.parts[part].metrics;
        const auto at = std::find(own.begin(), own.end(), metric) - own.begin();
        return metric_columns_[part][static_cast<std::size_t>(at)];
    }

    // A metric of a part as the outer SELECT reads it.
    std::string metric_value(std::size_t part, const Metric* metric) const {
        if (!framed_) return member(part, metric->name);
        return quote(dialect_, "_rows") + "." + quote(dialect_, metric_column(part, metric));
    }

    // An expression over metrics with each metric name printed as the column holding it.
    std::string over_metrics(const Plan::Having& value) const {
        const char q = quote_char(dialect_);
        Replacements replaced;
        for (const Plan::MetricRef& ref : value.refs) {
            std::string text;
            if (ref.period) {
                append_quoted(text, period_aliases_[*ref.period], q);
                text += '.';
                append_quoted(text, plan_.periods[*ref.period].metric->name, q);
            } else {
                append_quoted(text, framed_ ? "_rows" : part_names_[ref.part], q);
                text += '.';
                append_quoted(text,
                              framed_ ? metric_column(ref.part, ref.metric) : ref.metric->name, q);
            }
            replaced.emplace(ref.node, std::move(text));
        }
        return print(*value.condition, dialect_, replaced);
    }

  private:
    // Inside the parts the grouped columns keep their output names unless two of them, or one
    // and a metric, share a name; then they are numbered (always beside periods, whose
    // statement names its own columns).
    void name_grouped_columns() {
        inner_ = plan_.names;
        inner_.metrics.clear();
        std::unordered_set<std::string_view> seen;
        bool clash = framed_;
        for (const OutputColumn& column : plan_.columns) {
            clash = !seen.insert(column.name).second || clash;
        }
        if (clash) {
            std::size_t number = 0;
            if (!inner_.bucket.empty()) inner_.bucket = "_g" + std::to_string(++number);
            for (std::string& name : inner_.dimensions) name = "_g" + std::to_string(++number);
        }
        if (!inner_.bucket.empty()) group_inner_.push_back(inner_.bucket);
        group_inner_.insert(group_inner_.end(), inner_.dimensions.begin(), inner_.dimensions.end());
    }

    Dialect dialect_;
    const Plan& plan_;
    bool framed_;
    OutputNames inner_;
    std::vector<std::string> group_inner_;
    std::vector<std::string> part_names_;  // each part after its table, or numbered
    std::vector<std::string> aliases_;
    std::vector<std::vector<std::string>> metric_columns_;
    std::vector<std::string> row_items_;
    std::vector<std::string> period_aliases_;
};

// The parts as derived tables, each after the first joined on the grouped columns.
std::string joined_parts(const RenderContext& context, const Plan& plan, const Combination& c) {
    const std::size_t group_count = c.group_inner().size();
    std::string from;
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
        if (i > 0) from += group_count > 0 ? "\nFULL OUTER JOIN " : "\nCROSS JOIN ";
        from += "(\n" + render_part(context, plan.parts[i], c.inner(), "") + "\n) AS " + c.alias(i);
        if (i == 0 || group_count == 0) continue;
        std::vector<std::string> conditions;
        for (const std::string& name : c.group_inner()) {
            conditions.push_back(
                null_safe_equal(context.dialect, c.merged(i, name), c.member(i, name)));
        }
        from += " ON " + joined(conditions, " AND ");
    }
    return from;
}

// The outer SELECT's items: the grouped columns (as `group_items` give them, or from the
// combined rows beside periods), then each requested metric or definition.
std::vector<std::string> outer_items(const Plan& plan, const Combination& c, Dialect dialect,
                                     const std::vector<std::string>& group_items) {
    std::vector<std::string> items;
    if (c.framed()) {
        const std::string rows = quote(dialect, "_rows");
        for (std::size_t i = 0; i < c.group_inner().size(); ++i) {
            items.push_back(rows + "." + quote(dialect, c.group_inner()[i]) + " AS " +
                            quote(dialect, plan.columns[i].name));
        }
    } else {
        items = group_items;
    }
    for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
        const MetricSlot& slot = plan.outputs[k];
        const std::string output = quote(dialect, plan.names.metrics[k]);
        if (slot.derived) {
            items.push_back(c.over_metrics(plan.derived[*slot.derived].value) + " AS " + output);
            continue;
        }
        items.push_back(c.metric_value(slot.part, plan.parts[slot.part].metrics[slot.index]) +
                        " AS " + output);
    }
    return items;
}

// Each period's values joined to the combined rows by the grouped columns.
std::string period_joins(const RenderContext& context, const Plan& plan, const Combination& c) {
    const Dialect dialect = context.dialect;
    const std::string rows = quote(dialect, "_rows");
    std::string sql;
    for (std::size_t k = 0; k < plan.periods.size(); ++k) {
        // Without a time range the combined rows hold the metric per bucket of every time.
        std::optional<std::string> combined_column;
        if (!context.ranged) {
            const Plan::PeriodUse& use = plan.periods[k];
            combined_column = c.metric_column(use.part, use.metric);
        }
        const std::string period =
            render_period(context, plan, k, c.inner(), c.group_inner(), combined_column);
        const std::string alias = quote(dialect, c.period_alias(k));
        std::vector<std::string> conditions;
        for (const std::string& name : c.group_inner()) {
            conditions.push_back(null_safe_equal(dialect, rows + "." + quote(dialect, name),
                                                 alias + "." + quote(dialect, name)));
        }
        sql +=
            "\nLEFT JOIN (\n" + period + "\n) AS " + alias + " ON " + joined(conditions, " AND ");
    }
    return sql;
}

}  // namespace

std::string render_combined(const RenderContext& context, const Plan& plan, std::string_view top) {
    const Dialect dialect = context.dialect;
    const Combination c(context, plan);
    const std::size_t group_count = c.group_inner().size();
    std::vector<std::string> group_items;
    for (std::size_t i = 0; i < group_count; ++i) {
        group_items.push_back(
            c.merged(plan.parts.size(), c.group_inner()[i]) + " AS " +
            quote(dialect, c.framed() ? c.group_inner()[i] : plan.columns[i].name));
    }
    const std::vector<std::string> items = outer_items(plan, c, dialect, group_items);
    const std::string from = joined_parts(context, plan, c);
    std::string sql;
    if (c.framed()) {
        const std::string rows = quote(dialect, "_rows");
        std::vector<std::string> all = group_items;
        all.insert(all.end(), c.row_items().begin(), c.row_items().end());
        sql = "WITH " + rows + " AS" + cte_materialized(dialect) + " (\nSELECT\n  " +
              joined(all, ",\n  ") + "\nFROM " + from + "\n)\nSELECT" + std::string(top) + "\n  " +
              joined(items, ",\n  ") + "\nFROM " + rows;
        sql += period_joins(context, plan, c);
    } else {
        sql = "SELECT" + std::string(top) + "\n  " + joined(items, ",\n  ") + "\nFROM " + from;
    }
    // `having`: each metric name becomes its part's column.
    std::vector<FilterTerm> kept;
    for (const Plan::Having& having : plan.having) {
        kept.push_back({c.over_metrics(having),
                        having.condition->kind == Kind::Binary && having.condition->text == "OR"});
    }
    if (!kept.empty()) sql += "\nWHERE " + conjunction(kept);
    return sql;
}

}  // namespace tarvix::sql
