/*
 * Checks one project's models for structural faults and returns them as issues. A ColumnNames
 * table is built once, with each model's column names in a sorted run, and is shared read-only by
 * the column, metric and relationship checks. For each model, side by side, one Checker collects
 * its own issues: duplicate table names, source and connection, columns, metrics, views and the
 * deprecation note. A second Checker collects its relationship issues. The result lists all
 * models' own issues in model order, then all relationship issues in model order.
 */
#include "core/src/check/validate.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/src/base/parallel.hpp"
#include "core/src/base/text.hpp"
#include "core/src/model/column_type.hpp"

namespace tarvix {

namespace {

using NameSet = std::unordered_set<std::string_view>;

// Blank means empty after trimming Unicode whitespace, so an expr of only spaces and newlines
// counts as empty.
bool is_blank(std::string_view body) {
    return trim_unicode_whitespace(body).empty();
}

// Reports issues against one model's file, naming the file only once there is something to say.
class Checker {
  public:
    // Holds references to the entry and the list, so both must outlive the Checker.
    Checker(const ModelEntry& entry, std::vector<Issue>& issues) : entry_(entry), issues_(issues) {}

    void report(IssueWhere where, std::string message) {
        // entry_.file() is called once, on the first report, and reused after that; a model with
        // nothing to report never builds its file name.
        if (!file_) file_ = entry_.file();
        issues_.push_back({*file_, std::move(message), where});
    }

  private:
    const ModelEntry& entry_;
    std::optional<std::string> file_;
    std::vector<Issue>& issues_;
};

// Every model's column names, sorted, with each name's position among its model's columns.
// Built once per call, in one allocation, and read by the column, metric and relationship
// checks alike.
class ColumnNames {
  public:
    // starts_ is a prefix sum of column counts. Models with 3, 0 and 2 columns give {0, 3, 3, 5},
    // and model k's run is names_ from starts_[k] up to starts_[k+1].
    explicit ColumnNames(const Project& project) {
        starts_.reserve(project.models.size() + 1);
        starts_.push_back(0);
        for (const ModelEntry& entry : project.models) {
            starts_.push_back(starts_.back() + entry.model.columns.size());
        }
        // Sized before the parallel fill, so no task reallocates the shared vector and runs never
        // overlap.
        names_.resize(starts_.back());
        // Each model's run is its own, so the runs are filled and sorted side by side.
        for_each_model(project.models.size(), [&](std::size_t model) {
            const auto& columns = project.models[model].model.columns;
            const auto first = names_.begin() + static_cast<std::ptrdiff_t>(starts_[model]);
            // Each pair keeps the column's index, so after sorting every entry still points back
            // to its column, and equal names sort by that index.
            for (std::size_t i = 0; i < columns.size(); ++i) first[i] = {columns[i].name, i};
            std::sort(first, first + static_cast<std::ptrdiff_t>(columns.size()));
        });
    }

    // Binary search over this model's run alone, so a name declared only by another model never
    // matches.
    bool has(std::size_t model, std::string_view name) const {
        const auto run = of(model);
        const auto found =
            std::lower_bound(run.begin(), run.end(), name,
                             [](const Name& a, std::string_view b) { return a.first < b; });
        return found != run.end() && found->first == name;
    }

    // Marks the columns of `model` whose name an earlier column already has.
    void mark_repeats(std::size_t model, std::vector<char>& repeated) const {
        const auto run = of(model);
        repeated.assign(run.size(), 0);
        for (std::size_t i = 1; i < run.size(); ++i) {
            // Sorting makes equal names adjacent and ordered by column index, so every occurrence
            // after the first is marked. Names b, a, b at 0, 1, 2 sort to (a,1), (b,0), (b,2) and
            // mark only column 2.
            if (run[i].first == run[i - 1].first) repeated[run[i].second] = 1;
        }
    }

  private:
    using Name = std::pair<std::string_view, std::size_t>;

    std::span<const Name> of(std::size_t model) const {
        return std::span<const Name>(names_).subspan(starts_[model],
                                                     starts_[model + 1] - starts_[model]);
    }

    std::vector<Name> names_;
    std::vector<std::size_t> starts_;
};

void check_source(const Model& model, const Manifest& manifest, Checker& out) {
    const Source& source = model.source;
    const std::string_view format = print_name(source.format);
    // A format with a connection kind is database-backed and needs a connection the manifest
    // defines, of that kind; any other format is treated as file-based.
    if (const auto kind = connection_kind_for(source.format)) {
        if (!source.connection) {
            out.report({"missing-connection", "source.format"},
                       "source format " + backticked(format) + " requires `connection`");
            // Without a connection there is nothing to look up, so the connection checks are
            // skipped.
            return;
        }
        const auto found = manifest.connections.find(*source.connection);
        if (found == manifest.connections.end()) {
            out.report(
                {"unknown-connection", "source.connection"},
                "connection " + backticked(*source.connection) + " is not defined in semantic.yml");
        } else if (found->second.kind != *kind) {
            out.report({"connection-kind", "source.connection"},
                       "source format " + backticked(format) + " does not match connection " +
                           backticked(*source.connection) + " of kind " +
                           backticked(print_name(found->second.kind)));
        }
        // Database sources end here, so the location, connection and columns rules below apply
        // only to file-based formats.
        return;
    }
    if (!source.location) {
        out.report({"missing-location", "source.format"},
                   "source format " + backticked(format) + " requires `location`");
    }
    if (source.connection) {
        out.report({"file-source-connection", "source.connection"},
                   "file-based sources must not set `connection`");
    }
    // Only csv and txt need declared columns; other file formats may go without them.
    const bool needs_columns =
        source.format == SourceFormat::Csv || source.format == SourceFormat::Txt;
    if (needs_columns && model.columns.empty()) {
        out.report({"missing-columns", "source.format"},
                   "csv/txt sources must declare columns (no embedded schema)");
    }
}

void check_columns(const Model& model, std::size_t index, const ColumnNames& names,
                   std::vector<char>& repeated, Checker& out) {
    // `repeated` is scratch owned by the caller, reset here to one flag per column.
    names.mark_repeats(index, repeated);
    std::string time_axes;
    std::size_t time_axis_count = 0;
    std::uint32_t second_axis = 0;
    for (std::size_t i = 0; i < model.columns.size(); ++i) {
        const Column& column = model.columns[i];
        const auto at = static_cast<std::uint32_t>(i);
        if (repeated[i]) {
            out.report({"duplicate-column", "columns.#.name", at},
                       "duplicate column " + backticked(column.name));
        }
        // Each column whose type fails to parse gets its own issue, carrying the parser's error
        // text.
        if (auto parsed = parse_column_type(column.type); !parsed) {
            out.report({"bad-column-type", "columns.#.type", at},
                       "column " + backticked(column.name) + ": " + parsed.error());
        }
        if (column.time_dimension) {
            // The issue is placed at the second time_dimension column, while the message lists
            // every marked name. Marks on columns 1, 4 and 6 report once at 4, naming all three.
            if (time_axis_count == 1) second_axis = static_cast<std::uint32_t>(i);
            if (time_axis_count++ > 0) time_axes.append(", ");
            time_axes.append(column.name);
        }
    }
    if (time_axis_count >= 2) {
        out.report({"multiple-time-dimensions", "columns.#.time_dimension", second_axis},
                   "multiple columns marked time_dimension (" + time_axes +
                       "); only one default time axis allowed");
    }
}

void check_metrics(const Model& model, std::size_t index, const ColumnNames& names, Checker& out) {
    NameSet seen;
    for (std::size_t i = 0; i < model.metrics.size(); ++i) {
        const Metric& metric = model.metrics[i];
        const auto at = static_cast<std::uint32_t>(i);
        // Each repeat after the first is reported, so three metrics named x give two issues.
        if (!seen.insert(metric.name).second) {
            out.report({"duplicate-metric", "metrics.#.name", at},
                       "duplicate metric " + backticked(metric.name));
        }
        if (is_blank(metric.expr)) {
            out.report({"empty-expr", "metrics.#.expr", at},
                       "metric " + backticked(metric.name) + " has an empty expr");
        }
        // Only an explicit time_dimension is checked, and only against this model's own columns.
        if (metric.time_dimension && !names.has(index, *metric.time_dimension)) {
            out.report({"unknown-column", "metrics.#.time_dimension", at},
                       "metric " + backticked(metric.name) + " references time_dimension " +
                           backticked(*metric.time_dimension) + " which is not a column");
        }
    }
}

void check_views(const Model& model, Checker& out) {
    NameSet seen;
    for (std::size_t i = 0; i < model.views.size(); ++i) {
        const View& view = model.views[i];
        const auto at = static_cast<std::uint32_t>(i);
        // Same rule as for metrics: every later view of a taken name is reported.
        if (!seen.insert(view.name).second) {
            out.report({"duplicate-view", "views.#.name", at},
                       "duplicate view " + backticked(view.name));
        }
        if (is_blank(view.sql)) {
            out.report({"empty-view-sql", "views.#.sql", at},
                       "view " + backticked(view.name) + " has an empty sql body");
        }
    }
}

void check_deprecation(const Model& model, Checker& out) {
    // Only a Deprecated status without a deprecation note is reported; other statuses need no
    // note.
    if (model.table.status == Status::Deprecated && !model.table.deprecation) {
        out.report({"missing-deprecation-note", "table.status"},
                   "table " + backticked(model.table.name) +
                       " is deprecated but has no `deprecation` note telling agents what to use "
                       "instead");
    }
}

void check_relationship(const DeclaredJoin& join, std::uint32_t at, std::size_t model,
                        const ColumnNames& names, Checker& out) {
    const Relationship& relationship = *join.declared;
    const std::string& target_name = relationship.to;
    // The checks stop at the first structural fault, in this order: unknown target, no join
    // columns, then both forms set. Column names are checked only for a usable join.
    if (join.target == DeclaredJoin::kNoModel) {
        out.report(
            {"unknown-table", "relationships.#.to", at},
            "relationship target " + backticked(target_name) + " is not a table in this project");
        return;
    }
    const auto columns = join.columns();
    if (!columns) {
        out.report({"missing-join-columns", "relationships.#.to", at},
                   "relationship to " + backticked(target_name) + " needs `on` or `columns`");
        return;
    }
    if (!join.usable()) {
        out.report({"conflicting-join-columns", "relationships.#.columns", at},
                   "relationship to " + backticked(target_name) +
                       " sets both `on` and `columns`; pick one");
        return;
    }
    // The local column is looked up in this model and the remote one in the target model.
    const auto [local, remote] = *columns;
    if (!names.has(model, local)) {
        // The place follows the form the relationship used: `on`, or the local or remote field
        // under `columns`.
        out.report({"unknown-column",
                    relationship.on ? "relationships.#.on" : "relationships.#.columns.local", at},
                   "relationship to " + backticked(target_name) + " uses local column " +
                       backticked(local) + " which is not defined");
    }
    if (!names.has(join.target, remote)) {
        out.report({"unknown-column",
                    relationship.on ? "relationships.#.on" : "relationships.#.columns.remote", at},
                   "relationship to " + backticked(target_name) + " uses remote column " +
                       backticked(remote) + " which " + backticked(target_name) +
                       " does not define");
    }
}

}  // namespace

// Builds a ProjectIndex for callers that have none and validates against it.
std::vector<Issue> validate(const Project& project) {
    return validate(project, ProjectIndex(project));
}

std::vector<Issue> validate(const Project& project, const ProjectIndex& index) {
    const std::size_t count = project.models.size();
    const ColumnNames names(project);
    // Every model's own issues, then every model's relationship issues, each list in model
    // order; the models are checked side by side and their findings joined in that order.
    std::vector<std::vector<Issue>> own(count);
    std::vector<std::vector<Issue>> related(count);
    for_each_model(count, [&](std::size_t i) {
        const ModelEntry& entry = project.models[i];
        const Model& model = entry.model;
        {
            Checker out(entry, own[i]);
            // A model whose position differs from the one find_place returns for its table name is
            // reported as a duplicate table.
            if (index.find_place(model.table.name) != i) {
                out.report({"duplicate-table", "table.name"},
                           "duplicate table name " + backticked(model.table.name));
            }
            check_source(model, project.manifest, out);
            // Fresh scratch per model task, so tasks running side by side share none.
            std::vector<char> repeated;
            check_columns(model, i, names, repeated, out);
            check_metrics(model, i, names, out);
            check_views(model, out);
            check_deprecation(model, out);
        }
        // The scope above has ended the first Checker, so this one reuses the name `out` for the
        // relationship list.
        Checker out(entry, related[i]);
        const auto joins = index.joins_of(i);
        for (std::size_t r = 0; r < joins.size(); ++r) {
            // r is the join's position among joins_of(i), used as the index in "relationships.#".
            check_relationship(joins[r], static_cast<std::uint32_t>(r), i, names, out);
        }
    });

    std::vector<Issue> issues;
    // Every own list is drained before any relationship list, so a duplicate table in model 5
    // comes before a relationship issue in model 0.
    for (auto* lists : {&own, &related}) {
        for (auto& list : *lists) std::move(list.begin(), list.end(), std::back_inserter(issues));
    }
    return issues;
}

}  // namespace tarvix
