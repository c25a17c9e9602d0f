#include "core/src/emit/markdown.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "core/src/base/parallel.hpp"
#include "core/src/base/text.hpp"

namespace tarvix {
namespace {

constexpr std::string_view kPreamble =
    "\nThis document describes governed tables and metrics. Prefer the metrics below over "
    "hand-written aggregates; their expressions encode business rules (filters, exclusions) "
    "that raw columns do not.\n";

// Line folding: each line feed becomes one space, so a value fits on one Markdown line.
template <class Out>
void append_folded(Out& out, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t feed = std::min(text.find('\n', at), text.size());
        out += text.substr(at, feed - at);
        if (feed < text.size()) out += ' ';
        at = feed + 1;
    }
}

template <class Out>
void append_joined(Out& out, const std::vector<std::string>& items, std::string_view separator) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
}

template <class Out>
void append_header(Out& out, const Model& model) {
    const Table& table = model.table;
    out += "\n## Table `";
    out += table.name;
    out += '`';
    if (table.status != Status::Experimental) {
        out += " (";
        out += print_name(table.status);
        out += ')';
    }
    out += '\n';
    if (table.description) {
        out += '\n';
        out += *table.description;
        out += '\n';
    }
    if (table.grain) {
        out += "\n- Grain: one row = ";
        out += *table.grain;
        out += '\n';
    }

    out += "- Source: ";
    out += print_name(model.source.format);
    if (model.source.location) {
        out += " at `";
        out += *model.source.location;
        out += '`';
    }
    if (model.source.connection) {
        out += " via connection `";
        out += *model.source.connection;
        out += '`';
    }
    out += '\n';

    if (table.deprecation) {
        out += "- DEPRECATED: ";
        out += table.deprecation->note;
        if (table.deprecation->replaced_by) {
            out += " Use `";
            out += *table.deprecation->replaced_by;
            out += "` instead.";
        }
        out += '\n';
    }
}

// The notes cell of a column: its marks, each after a "; " but the first.
template <class Out>
void append_column_notes(Out& out, const Column& column) {
    bool first = true;
    const auto note = [&](std::string_view text) {
        if (!first) out += "; ";
        first = false;
        out += text;
    };
    if (column.primary_key) note("primary key");
    if (column.time_dimension) note("time dimension");
    if (column.classification == Classification::Pii) note("PII");
    if (!column.synonyms.empty()) {
        note("aka: ");
        append_joined(out, column.synonyms, ", ");
    }
    if (column.deprecated) {
        note("DEPRECATED: ");
        out += column.deprecated->note;
    }
}

template <class Out>
void append_columns(Out& out, const std::vector<Column>& columns) {
    if (columns.empty()) return;
    out += "\n### Columns\n\n| column | type | description | notes |\n|---|---|---|---|\n";
    for (const Column& column : columns) {
        out += "| `";
        out += column.name;
        out += "` | ";
        out += column.type;
        out += " | ";
        if (column.description) append_folded(out, *column.description);
        out += " | ";
        append_column_notes(out, column);
        out += " |\n";
    }
}

template <class Out>
void append_metric(Out& out, const Metric& metric) {
    out += "\n### Metric `";
    out += metric.name;
    out += "`\n\n- Expression: `";
    out += metric.expr;
    out += "`\n";
    if (metric.description) {
        out += "- Description: ";
        append_folded(out, trim_unicode_whitespace(*metric.description));
        out += '\n';
    }
    if (!metric.filters.empty()) {
        out += "- Always-applied filters: `";
        append_joined(out, metric.filters, "` AND `");
        out += "`\n";
    }
    if (!metric.valid_grains.empty()) {
        out += "- Valid time grains: ";
        for (std::size_t i = 0; i < metric.valid_grains.size(); ++i) {
            if (i > 0) out += ", ";
            out += spelling(metric.valid_grains[i]);
        }
        out += '\n';
    }
    if (metric.context) {
        out += "- Notes: ";
        append_folded(out, trim_unicode_whitespace(*metric.context));
        out += '\n';
    }
    if (!metric.example_queries.empty()) {
        out += "- Questions this answers:\n";
        for (const std::string& question : metric.example_queries) {
            out += "  - ";
            out += question;
            out += '\n';
        }
    }
    if (metric.deprecated) {
        out += "- DEPRECATED: ";
        out += metric.deprecated->note;
        out += '\n';
    }
}

template <class Out>
void append_joins(Out& out, const Model& model, std::span<const DeclaredJoin> joins) {
    if (joins.empty()) return;
    out += "\n### Joins\n\n";
    for (const DeclaredJoin& join : joins) {
        out += "- `";
        out += model.table.name;
        out += "` -> `";
        out += join.declared->to;
        out += "` (";
        out += print_name(join.declared->type);
        out += ") on ";
        // Unvalidated projects may name neither; the condition is then left empty.
        if (const auto columns = join.columns()) {
            out += '`';
            out += columns->local;
            out += "` = `";
            out += columns->remote;
            out += '`';
        }
        out += '\n';
    }
}

template <class Out>
void append_view(Out& out, const View& view) {
    out += "\n### View `";
    out += view.name;
    out += "`\n";
    if (view.description) {
        out += '\n';
        out += *view.description;
        out += '\n';
    }
    out += "\n```sql\n";
    out += trim_unicode_whitespace(view.sql);
    out += "\n```\n";
}

// Counts the bytes a section takes, writing nothing.
struct Measure {
    std::size_t size = 0;
    void operator+=(std::string_view text) { size += text.size(); }
    void operator+=(char) { ++size; }
};

// Writes a section into room measured for it beforehand.
struct Place {
    char* at;
    void operator+=(std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    }
    void operator+=(char c) { *at++ = c; }
};

template <class Out>
void write_section(Out& out, const Model& model, std::span<const DeclaredJoin> joins) {
    append_header(out, model);
    append_columns(out, model.columns);
    for (const Metric& metric : model.metrics) append_metric(out, metric);
    append_joins(out, model, joins);
    for (const View& view : model.views) append_view(out, view);
    if (model.context) {
        out += "\n### Table notes\n\n";
        out += trim_unicode_whitespace(*model.context);
        out += '\n';
    }
}

}  // namespace

void write_model(std::string& out, const Project& project, const ProjectIndex& index,
                 std::size_t place) {
    write_section(out, project.models[place].model, index.joins_of(place));
}

std::string context_markdown(const Project& project) {
    return context_markdown(project, ProjectIndex(project));
}

std::string context_markdown(const Project& project, const ProjectIndex& index) {
    const ProjectInfo& info = project.manifest.project;
    std::string header = "# Semantic layer: ";
    header += info.name;
    header += '\n';
    if (info.description) {
        header += '\n';
        header += *info.description;
        header += '\n';
    }
    header += kPreamble;

    // The models' sections are measured side by side, then written side by side straight into
    // their places in the document: the text is made once, at its final size.
    const std::size_t count = project.models.size();
    std::vector<std::size_t> offsets(count + 1, 0);
    for_each_model(count, [&](std::size_t model) {
        Measure measure;
        write_section(measure, project.models[model].model, index.joins_of(model));
        offsets[model + 1] = measure.size;
    });
    offsets[0] = header.size();
    for (std::size_t model = 0; model < count; ++model) offsets[model + 1] += offsets[model];
    // The document is made in one piece at its final size, header included, and the sections
    // are written into it side by side, each page first touched by the thread that fills it.
    // (GCC 12's library hands the operation the new capacity rather than the size asked for,
    // so the size is taken from `offsets`.) Nothing but the size may leave the operation; a
    // failure to start the threads, for want of memory, is passed on after it.
    std::string document;
    std::exception_ptr failure;
    document.resize_and_overwrite(offsets[count], [&](char* text, std::size_t) noexcept {
        try {
            std::memcpy(text, header.data(), header.size());
            for_each_model(count, [&](std::size_t model) {
                Place place{text + offsets[model]};
                write_section(place, project.models[model].model, index.joins_of(model));
            });
        } catch (...) {
            failure = std::current_exception();
            return std::size_t{0};
        }
        return offsets[count];
    });
    if (failure) std::rethrow_exception(failure);
    return document;
}

}  // namespace tarvix
