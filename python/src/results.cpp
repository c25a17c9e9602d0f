// The module's results as Python objects.
#include "results.hpp"

#include <array>
#include <string_view>

#include "arguments.hpp"
#include "core/src/emit/markdown.hpp"
#include "core/src/emit/model_json.hpp"
#include "core/src/load/definitions_file.hpp"
#include "core/src/model/column_type.hpp"
#include "sql/src/check/check.hpp"

namespace tarvix::python {
namespace {

constexpr std::array<std::string_view, 4> kColumnKinds{"time_bucket", "dimension", "metric",
                                                       "count"};

}  // namespace

// Runs the full validation once: an empty issue list means the project validates. Otherwise the
// validation error is raised, which sets the Python error, and false tells the caller to return
// nullptr at once, as metrics_to_py does.
bool validates(const tarvix::Project& project, const tarvix::ProjectIndex& index) {
    const auto issues = tarvix::validate(project, index);
    if (issues.empty()) return true;
    raise_validation_error(issues);
    return false;
}

// The issues are written straight into Python objects through PyBuilder. finish is also handed a
// way to produce the same content as JSON, through issues_to_json. Each *_to_py below follows this
// pairing.
PyObject* issues_to_py(const std::vector<tarvix::Issue>& issues) {
    PyBuilder builder;
    tarvix::write_json(builder, issues);
    return builder.finish([&] { return tarvix::issues_to_json(issues); });
}

// Members go out in alphabetical order at every level: columns, dialect, filter_roads, sql and
// tables, and likewise inside each column, road and table object. A new member must be slotted
// into that order by hand.
void write_compiled(tarvix::JsonSink& out, const tarvix::sql::Compiled& compiled,
                    tarvix::sql::Dialect dialect) {
    const auto text = [&](std::string_view key, std::string_view value) {
        out.key(key);
        out.string(value);
    };
    // Writes the key in every case, with null when the value is absent. A dict therefore always
    // has the same keys, whichever of its values are set.
    const auto optional = [&](std::string_view key, std::optional<std::string_view> value) {
        out.key(key);
        if (value) {
            out.string(*value);
        } else {
            out.null();
        }
    };
    // An empty string counts as absent. A column with metric "" comes out as "metric": null, while
    // metric "revenue" stays "revenue".
    const auto nonempty = [](std::string_view value) {
        return value.empty() ? std::nullopt : std::optional<std::string_view>(value);
    };
    // Turns a held std::string into a view of it without copying. An unset optional maps to null.
    const auto given = [](const std::optional<std::string>& value) {
        return value ? std::optional<std::string_view>(*value) : std::nullopt;
    };
    out.begin_object();
    out.key("columns");
    out.begin_array();
    for (const auto& column : compiled.columns) {
        out.begin_object();
        optional("column", nonempty(column.column));
        // date_part and grain are null unless the column carries that part or grain. When set,
        // they use the shared spelling of the enum value.
        optional("date_part", column.part
                                  ? std::optional<std::string_view>(tarvix::spelling(*column.part))
                                  : std::nullopt);
        optional("grain", column.grain
                              ? std::optional<std::string_view>(tarvix::spelling(*column.grain))
                              : std::nullopt);
        // The kind indexes kColumnKinds by its integer value. So the array's four spellings must
        // follow the declaration order of the kind's values.
        text("kind", kColumnKinds[static_cast<std::size_t>(column.kind)]);
        optional("metric", nonempty(column.metric));
        text("name", column.name);
        optional("path", given(column.path));
        optional("role", given(column.role));
        optional("table", nonempty(column.table));
        optional("type", nonempty(column.type));
        out.end_object();
    }
    out.end_array();
    text("dialect", canonical_name(dialect));
    // The road each filter's tables are reached by.
    out.key("filter_roads");
    out.begin_array();
    for (const auto& road : compiled.filter_roads) {
        out.begin_object();
        out.key("exists");
        out.boolean(road.exists);
        text("filter", road.filter);
        text("path", road.path);
        text("role", road.role);
        text("table", road.table);
        out.end_object();
    }
    out.end_array();
    text("sql", compiled.sql);
    out.key("tables");
    out.begin_array();
    // Each table read is a model pointer that is dereferenced without a check. Its "sql" is the
    // relation rendered for the same dialect as the statement, so it reads the same way as the
    // compiled SQL.
    for (const tarvix::Model* model : compiled.tables) {
        const tarvix::Source& source = model->source;
        out.begin_object();
        optional("connection", given(source.connection));
        text("format", tarvix::spelling(source.format));
        optional("location", given(source.location));
        text("name", model->table.name);
        optional("relation", given(source.relation));
        optional("schema", given(source.schema));
        text("sql", tarvix::sql::render_relation(*model, dialect));
        out.end_object();
    }
    out.end_array();
    out.end_object();
}

// write_compiled only reads its inputs. So the second pass inside the lambda, written into a
// JsonTree, yields the same members as the first pass written into the builder.
PyObject* compiled_to_py(const tarvix::sql::Compiled& compiled, tarvix::sql::Dialect dialect) {
    PyBuilder builder;
    write_compiled(builder, compiled, dialect);
    return builder.finish([&] {
        tarvix::JsonTree tree;
        write_compiled(tree, compiled, dialect);
        return tree.take();
    });
}

// One dict per reachable column, in the order the vector holds them. model and column are
// dereferenced for every entry, so neither may be null.
void write_reachable(tarvix::JsonSink& out,
                     const std::vector<tarvix::sql::ReachableColumn>& columns) {
    const auto text = [&](std::string_view key, std::string_view value) {
        out.key(key);
        out.string(value);
    };
    out.begin_array();
    for (const auto& reached : columns) {
        const tarvix::Model* model = reached.model;
        const tarvix::Column* column = reached.column;
        out.begin_object();
        // Several shortest roads reach the table: a query naming it bare must name a road.
        out.key("ambiguous");
        out.boolean(reached.ambiguous);
        text("column", column->name);
        out.key("description");
        if (column->description) {
            out.string(*column->description);
        } else {
            out.null();
        }
        // Qualified by table: column "status" of table "orders" gives "orders.status".
        text("name", model->table.name + "." + column->name);
        // The road `name` takes (None for the base table's own columns), and the column along
        // every road listed to its table, in the form a query names it (the bare column for the
        // base table's own, listed where a relationship to itself reaches it again).
        out.key("road");
        // An empty road is written as null, not as "". This marks the base table's own columns.
        if (reached.road.empty()) {
            out.null();
        } else {
            out.string(reached.road);
        }
        out.key("roads");
        out.begin_array();
        for (const std::string& road : reached.roads) {
            // An empty road yields the bare column. Otherwise the road is joined to the column:
            // road "customer" with column "region" gives "customer.region".
            out.string(road.empty() ? column->name : road + "." + column->name);
        }
        out.end_array();
        out.key("synonyms");
        out.begin_array();
        for (const std::string& synonym : column->synonyms) out.string(synonym);
        out.end_array();
        text("table", model->table.name);
        // A date or timestamp column: compile_query takes it as `table.column:grain`.
        out.key("takes_grain");
        // takes_grain follows the column's type through is_time_type. time, on the next member,
        // follows the declared time_dimension flag instead, so the two can differ.
        out.boolean(tarvix::is_time_type(column->type));
        out.key("time");
        out.boolean(column->time_dimension);
        text("type", column->type);
        out.end_object();
    }
    out.end_array();
}

PyObject* reachable_to_py(const std::vector<tarvix::sql::ReachableColumn>& columns) {
    PyBuilder builder;
    write_reachable(builder, columns);
    return builder.finish([&] {
        tarvix::JsonTree tree;
        write_reachable(tree, columns);
        return tree.take();
    });
}

// Validation runs first, so a project with issues reports those issues even when the table is also
// unknown. find_table runs before find_place is dereferenced, so an unknown name returns the query
// error rather than reaching that dereference. Nothing here touches Python.
TableSection table_section(const tarvix::Project& project, const tarvix::ProjectIndex& index,
                           const std::string& table) {
    auto issues = tarvix::validate(project, index);
    if (!issues.empty()) return std::unexpected(std::move(issues));
    auto model = tarvix::sql::find_table(project, index, table);
    if (!model) return std::unexpected(std::move(model.error()));
    std::string out;
    tarvix::write_model(out, project, index, *index.find_place(table));
    return out;
}

// Success becomes a Python str. Of the two failures, issues raise the validation error and
// anything else must be the QueryError. Either way, the raise function's result is returned.
PyObject* table_section_to_py(const TableSection& section) {
    if (section) return str_from(*section);
    if (const auto* issues = std::get_if<std::vector<tarvix::Issue>>(&section.error())) {
        return raise_validation_error(*issues);
    }
    return raise_query_error(std::get<tarvix::sql::QueryError>(section.error()));
}

// Tables are visited in the bundle's own order and metrics in each model's declared order.
// deprecated holds the note text or null. grains comes from metric_grains for that model, so it
// reflects the planner and not anything stored on the metric.
void write_metrics(tarvix::JsonSink& out, const tarvix::Bundle& bundle) {
    out.begin_array();
    for (const auto& [table, model] : bundle.tables) {
        for (const tarvix::Metric& metric : model->metrics) {
            out.begin_object();
            out.key("deprecated");
            if (metric.deprecated) {
                out.string(metric.deprecated->note);
            } else {
                out.null();
            }
            out.key("description");
            if (metric.description) {
                out.string(*metric.description);
            } else {
                out.null();
            }
            out.key("filters");
            out.begin_array();
            for (const std::string& filter : metric.filters) out.string(filter);
            out.end_array();
            out.key("grains");
            out.begin_array();
            for (tarvix::TimeGrain grain : tarvix::sql::metric_grains(*model, metric)) {
                out.string(tarvix::spelling(grain));
            }
            out.end_array();
            out.key("name");
            out.string(metric.name);
            out.key("table");
            out.string(table);
            out.end_object();
        }
    }
    out.end_array();
}

// The bundle is compiled only after validation passes. An invalid project returns nullptr with the
// validation error already set by validates.
PyObject* metrics_to_py(const tarvix::Project& project, const tarvix::ProjectIndex& index) {
    if (!validates(project, index)) return nullptr;
    const tarvix::Bundle bundle = tarvix::compile_bundle(project, index);
    PyBuilder builder;
    write_metrics(builder, bundle);
    return builder.finish([&] {
        tarvix::JsonTree tree;
        write_metrics(tree, bundle);
        return tree.take();
    });
}

// Both arguments are converted while the interpreter is still held. A failed conversion returns
// nullptr with the error its converter set.
PyObject* check_findings(const std::string& path, PyObject* overrides_object,
                         PyObject* data_object) {
    auto overrides = overrides_argument(overrides_object);
    if (!overrides) return nullptr;
    auto data = data_argument(data_object);
    if (!data) return nullptr;
    tarvix::CheckLoad loaded;
    // findings is held in an optional so that it can be constructed inside the released-lock scope
    // and read after the scope closes.
    std::optional<std::expected<std::vector<tarvix::Finding>, tarvix::LoadError>> findings;
    {
        // The interpreter is released only around check itself. The Python objects below are built
        // after the lock is taken back.
        const InterpreterLockReleased released;
        findings.emplace(tarvix::sql::check(path, *overrides, &loaded, &*data));
    }
    if (!*findings) return raise_load_error((*findings).error().message);
    // loaded was filled by check. It is moved into aside, which lives until the function returns,
    // after the builder has run.
    FreedAside aside(std::move(loaded));
    PyBuilder builder;
    tarvix::write_json(builder, **findings);
    return builder.finish([&] { return tarvix::findings_to_json(**findings); });
}

void write_placed(tarvix::JsonSink& out, const tarvix::sql::Compiled& compiled,
                  const tarvix::sql::StatementPlace& place, std::string_view local_sql) {
    out.begin_object();
    out.key("compiled");
    write_compiled(out, compiled, place.dialect);
    out.key("connection");
    // Whether a connection name exists decides connection and local_sql together. Exactly one of
    // the two is a string; the other is null.
    if (place.connection_name != nullptr) {
        out.string(*place.connection_name);
    } else {
        out.null();
    }
    out.key("dialect");
    out.string(canonical_name(place.dialect));
    out.key("engine");
    // engine falls back to the dialect's canonical name when there is no connection object.
    out.string(place.connection != nullptr ? std::string(tarvix::spelling(place.connection->kind))
                                           : canonical_name(place.dialect));
    out.key("local_sql");
    if (place.connection_name == nullptr) {
        out.string(local_sql);
    } else {
        out.null();
    }
    out.key("places");
    out.begin_object();
    // places is keyed by table name. Each value indexes kTablePlaceNames by the integer value of
    // table_place for that model's source.
    for (const tarvix::Model* model : compiled.tables) {
        out.key(model->table.name);
        out.string(tarvix::sql::kTablePlaceNames[static_cast<std::size_t>(
            tarvix::sql::table_place(model->source))]);
    }
    out.end_object();
    out.key("settings");
    if (place.connection != nullptr) {
        tarvix::write_json(out, *place.connection);
    } else {
        out.null();
    }
    out.end_object();
}

// manifest comes first, then the three file lists in the order added, changed, removed. An empty
// list is still written as [].
void write_changes(tarvix::JsonSink& out, const tarvix::ReloadChanges& changes) {
    const auto names = [&](std::string_view key, const std::vector<std::string>& files) {
        out.key(key);
        out.begin_array();
        for (const auto& file : files) out.string(file);
        out.end_array();
    };
    out.begin_object();
    out.key("manifest");
    out.boolean(changes.manifest);
    names("added", changes.added);
    names("changed", changes.changed);
    names("removed", changes.removed);
    out.end_object();
}

// A file that fails to load raises the load error with its message. A broken definition carries
// its QueryError message; the others carry null. This result is built as an nlohmann::json array
// and converted once by json_to_py, not through a sink. Each object keeps nlohmann's default
// sorted key order.
PyObject* definitions_to_py(const std::filesystem::path& root) {
    const auto file = tarvix::load_definitions(root);
    if (!file) return raise_load_error(file.error().message);
    const tarvix::sql::ProjectDefinitions read = tarvix::sql::read_project_definitions(*file);
    nlohmann::json out = nlohmann::json::array();
    for (const tarvix::ProjectDefinition& definition : file->definitions) {
        const auto* broken = read.find_broken(definition.name);
        out.push_back(
            {{"broken", broken != nullptr
                            ? nlohmann::json(tarvix::sql::QueryError{*broken}.message())
                            : nlohmann::json(nullptr)},
             {"column", definition.name_span.column},
             {"definition", definition.members},
             {"description", definition.description ? nlohmann::json(*definition.description)
                                                    : nlohmann::json(nullptr)},
             {"file", file->file},
             {"line", definition.name_span.line},
             {"name", definition.name}});
    }
    return json_to_py(out);
}

}  // namespace tarvix::python
