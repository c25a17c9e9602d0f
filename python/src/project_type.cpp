// `tarvix.Project`: a warm project whose methods answer from the state of its last load.
#include "project_type.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "binding.hpp"
#include "core/src/base/os_file.hpp"
#include "core/src/check/lint.hpp"
#include "core/src/check/validate.hpp"
#include "core/src/emit/bundle.hpp"
#include "core/src/emit/markdown.hpp"
#include "core/src/emit/model_json.hpp"
#include "core/src/load/definitions_file.hpp"
#include "core/src/load/warm_project.hpp"
#include "errors.hpp"
#include "json_bytes.hpp"
#include "results.hpp"
#include "sql/src/compile/compile.hpp"
#include "sql/src/compile/values.hpp"
#include "sql/src/place/place.hpp"
#include "sql/src/plan/dimensions.hpp"
#include "sql/src/plan/metrics.hpp"
#include "sql/src/plan/plan_query.hpp"
#include "sql/src/plan/reachable.hpp"
#include "sql/src/session/session.hpp"

namespace tarvix::python {
namespace {

// `tarvix.Project(path)`: a warm project. It loads once and answers from the state of its last
// load or refresh; each method gives what the function of the same name gives for the files as
// they were then. The interpreter's lock is let go while a method plans and renders, so threads
// answer side by side, each from the state it took when it started.
struct ProjectObject {
    // Set by project_new only after the load succeeds, and deleted in project_dealloc. An
    // allocated Project therefore always has a session.
    PyObject_HEAD tarvix::sql::Session* session;  // owned
};

// The cast holds because every instance of this type is created by project_new as a ProjectObject.
tarvix::sql::Session& session_of(PyObject* self) {
    return *reinterpret_cast<ProjectObject*>(self)->session;
}

// The current state, held until what was computed from it has been converted (a bundle refers
// into its project). Taken and let go without the interpreter's lock: taking it may wait for a
// refresh, and letting go of the last hold on a replaced state frees its models.
class HeldState {
  public:
    // state() may wait for a refresh in progress, so the lock is let go while it runs. The
    // shared_ptr keeps the state alive for as long as this object lives, even after a refresh
    // replaces it.
    explicit HeldState(PyObject* self) {
        const InterpreterLockReleased released;
        state_ = session_of(self).state();
    }
    HeldState(const HeldState&) = delete;
    HeldState& operator=(const HeldState&) = delete;
    // Resetting inside the released scope means that, when this is the last hold on a replaced
    // state, its models are freed without the interpreter's lock.
    ~HeldState() {
        const InterpreterLockReleased released;
        state_.reset();
    }

    // Runs `work(project)` with the interpreter's lock let go.
    template <class Work>
    auto run(Work&& work) const {
        // `work` runs without the lock, so it must not touch Python objects; converting its result
        // to Python happens after run returns, with the lock taken back.
        const InterpreterLockReleased released;
        return work(state_->tracked.project);
    }

    // These accessors release nothing. Callers use them for work done with the lock held, such as
    // conversion.
    const tarvix::ProjectIndex& index() const { return state_->index; }
    const tarvix::Project& project() const { return state_->tracked.project; }
    const tarvix::WarmState& held() const { return *state_; }

  private:
    std::shared_ptr<const tarvix::WarmState> state_;
};

PyObject* project_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The path is read from the Python arguments while the lock is still held; only the load
        // itself runs without it.
        auto path = path_argument("Project", args, kwargs);
        if (!path) return nullptr;
        // An optional lets the result be built inside the released block and read after the lock
        // is taken back.
        std::optional<std::expected<std::unique_ptr<tarvix::sql::Session>, tarvix::LoadError>>
            opened;
        {
            const InterpreterLockReleased released;
            opened.emplace(tarvix::sql::Session::open(*path));
        }
        // On a failed load no object is allocated, so project_dealloc never meets a Project
        // without a session.
        if (!*opened) return raise_load_error(opened->error().message);
        // Allocation goes through the type's own tp_alloc slot, as with any type made by
        // PyType_FromSpec.
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (self == nullptr) return nullptr;
        // Ownership of the session moves from the unique_ptr into the object.
        reinterpret_cast<ProjectObject*>(self)->session = (**opened).release();
        return self;
    });
}

void project_dealloc(PyObject* self) {
    // The type is read first, because `self` is freed before the last step. An instance of a heap
    // type holds a reference to its type, and the final Py_DecRef gives it up.
    PyTypeObject* type = Py_TYPE(self);
    // The unique_ptr takes the raw pointer back, and its reset deletes the session before the
    // object's memory is freed.
    std::unique_ptr<tarvix::sql::Session> gone(reinterpret_cast<ProjectObject*>(self)->session);
    gone.reset();
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DecRef(reinterpret_cast<PyObject*>(type));
}

PyObject* project_validate(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const HeldState state(self);
        // Validation runs unlocked. Its issues become Python objects once the lock is back, while
        // the state is still held.
        const auto issues = state.run([&](const tarvix::Project& project) {
            return tarvix::validate(project, state.index());
        });
        return issues_to_py(issues);
    });
}

PyObject* project_lint(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const HeldState state(self);
        const auto issues =
            state.run([](const tarvix::Project& project) { return tarvix::lint(project); });
        return issues_to_py(issues);
    });
}

PyObject* project_compile_bundle(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const HeldState state(self);
        // Declared after `state`, `issues` and `bundle` are destroyed before it, so the bundle,
        // which refers into the project, never outlives the state it points into.
        std::vector<tarvix::Issue> issues;
        std::optional<tarvix::Bundle> bundle;
        state.run([&](const tarvix::Project& project) {
            issues = tarvix::validate(project, state.index());
            // Compilation runs only when validation found nothing. Otherwise `bundle` stays empty
            // and the issues are raised as a validation error.
            if (issues.empty()) bundle = tarvix::compile_bundle(project, state.index());
        });
        if (!bundle) return raise_validation_error(issues);
        PyBuilder builder;
        // The bundle is streamed into the builder. to_json sits in a lambda, so it runs only if
        // finish calls it.
        tarvix::write_json(builder, *bundle);
        return builder.finish([&] { return tarvix::to_json(*bundle); });
    });
}

PyObject* project_context_markdown(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const HeldState state(self);
        std::vector<tarvix::Issue> issues;
        std::optional<std::string> markdown;
        state.run([&](const tarvix::Project& project) {
            issues = tarvix::validate(project, state.index());
            // As with compile_bundle: no issues means markdown, any issue means a validation error
            // carrying the issues.
            if (issues.empty()) markdown = tarvix::context_markdown(project, state.index());
        });
        if (!markdown) return raise_validation_error(issues);
        return str_from(*markdown);
    });
}

PyObject* project_generate_sql(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Arguments are parsed before the state is taken, so a bad argument returns without
        // waiting on a refresh.
        const auto call = query_call("generate_sql", args, kwargs, false);
        if (!call) return nullptr;
        const tarvix::sql::Dialect dialect = call->dialect;
        const QueryArgument& query = call->query;
        const HeldState state(self);
        const auto compiled = state.run([&](const tarvix::Project& project) {
            return tarvix::sql::compile_input(project, state.index(), query, dialect,
                                              tarvix::sql::PlanOptions{});
        });
        // generate_sql's failures go through raise_generate_failure, not the raise_query_failure
        // that compile_query uses.
        if (!compiled) return raise_generate_failure(compiled.error());
        return str_from(compiled->sql);
    });
}

// A compile_query call answered from the held state (kept or planned), its answer handed to
// `convert` while the state is still held (the answer points into it).
template <class Convert>
PyObject* answer_query(PyObject* self, const char* name, PyObject* args, PyObject* kwargs,
                       Convert&& convert) {
    // Parsed before HeldState, as in generate_sql; `call` owns the query and the dialect that the
    // compile reads.
    const auto call = query_call(name, args, kwargs, false);
    if (!call) return nullptr;
    const HeldState state(self);
    const auto compiled = state.run([&](const tarvix::Project&) {
        // The session compiles against `state.held()`, the state taken when this call began, not
        // whatever state is current; the project passed to the lambda goes unused.
        return session_of(self).compile(state.held(), call->query, call->dialect);
    });
    if (!compiled) return raise_query_failure(compiled.error());
    // `convert` runs before `state` is destroyed, since the compiled answer points into the held
    // state.
    return convert(**compiled, call->dialect);
}

PyObject* project_compile_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        return answer_query(self, "compile_query", args, kwargs, compiled_to_py);
    });
}

// compile_query's answer as the bytes of its compact JSON text, written as json.dumps writes
// the dict (ensure_ascii off), without building the dict: what a server sends as it is.
PyObject* project_compile_query_json(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        return answer_query(
            self, "compile_query_json", args, kwargs,
            [](const tarvix::sql::Compiled& compiled, tarvix::sql::Dialect dialect) -> PyObject* {
                JsonBytes text;
                write_compiled(text, compiled, dialect);
                // For a text that is not UTF-8, building the dict is expected to fail and leave
                // its own Python error as the answer. If the dict is built anyway, it is dropped
                // and an internal error is raised.
                if (!text.valid()) {
                    // A text that is not UTF-8: the dict refuses it, and its error is the
                    // answer.
                    Ref value(compiled_to_py(compiled, dialect));
                    if (!value) return nullptr;
                    return raise_internal("an answer that is not UTF-8 made a dict");
                }
                // PyBytes_FromStringAndSize copies the text, so the bytes outlive `text`.
                return PyBytes_FromStringAndSize(text.text().data(),
                                                 static_cast<Py_ssize_t>(text.text().size()));
            });
    });
}

// bind's third field agrees with the count of parameters that have no default in each method's
// docstring: 0 here, 1 for compile_values, 2 for describe_table.
constexpr std::array<const char*, 2> kProjectCheckParameters{"overrides", "data"};

// The project's findings. Positions need the files' text, which a warm state does not keep, so
// this reads the files as they stand now: call refresh() first to keep answers in step.
PyObject* project_check(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"check", kProjectCheckParameters, 0}, args, kwargs);
        if (!slots) return nullptr;
        // No state is taken. The findings come from the files under the session's path as they are
        // on disk now.
        return check_findings(session_of(self).path(), (*slots)[0], (*slots)[1]);
    });
}

constexpr std::array<const char*, 4> kProjectCompileValuesParameters{"dimension", "dialect",
                                                                     "limit", "like"};

PyObject* project_compile_values(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"compile_values", kProjectCompileValuesParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        // values_arguments reads the four slots from index 0. The dialect is given as a name, and
        // dialect_named turns it into a Dialect, returning nothing when the name is not accepted.
        auto arguments = values_arguments(*slots, 0);
        if (!arguments) return nullptr;
        const auto dialect = dialect_named(arguments->dialect_name);
        if (!dialect) return nullptr;
        const HeldState state(self);
        const auto compiled = state.run([&](const tarvix::Project& project) {
            return tarvix::sql::compile_values(project, state.index(), arguments->query, *dialect);
        });
        // A failure here goes through raise_query_error, not the raise_query_failure used by
        // compile_query.
        if (!compiled) return raise_query_error(compiled.error());
        return compiled_to_py(*compiled, *dialect);
    });
}

constexpr std::array<const char*, 1> kProjectDimensionsParameters{"metrics"};

PyObject* project_dimensions(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"dimensions", kProjectDimensionsParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        auto metrics = metrics_argument((*slots)[0]);
        if (!metrics) return nullptr;
        const HeldState state(self);
        const auto columns = state.run([&](const tarvix::Project& project) {
            // There is no dialect parameter, so reachability is always planned in kDefaultDialect.
            return tarvix::sql::reachable_dimensions(project, state.index(), *metrics,
                                                     tarvix::sql::kDefaultDialect);
        });
        if (!columns) return raise_query_error(columns.error());
        return reachable_to_py(*columns);
    });
}

PyObject* project_reached_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // reached_tables shares dimensions' one-parameter list, and so also its `metrics` keyword.
        auto slots = bind({"reached_tables", kProjectDimensionsParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        auto metrics = metrics_argument((*slots)[0]);
        if (!metrics) return nullptr;
        const HeldState state(self);
        const auto tables = state.run([&](const tarvix::Project& project) {
            return tarvix::sql::reachable_tables(project, state.index(), *metrics,
                                                 tarvix::sql::kDefaultDialect);
        });
        if (!tables) return raise_query_error(tables.error());
        Ref out(PyList_New(static_cast<Py_ssize_t>(tables->size())));
        if (!out) return nullptr;
        // Each entry leads to a table model whose name is taken; the list keeps reachable_tables'
        // order. PyList_SetItem steals `name`.
        for (std::size_t i = 0; i < tables->size(); ++i) {
            PyObject* name = str_from((*tables)[i]->table.name);
            if (name == nullptr) return nullptr;
            PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), name);
        }
        return out.release();
    });
}

constexpr std::array<const char*, 1> kProjectTableMarkdownParameters{"table"};

PyObject* project_table_markdown(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"table_markdown", kProjectTableMarkdownParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        auto table = text_argument("table", (*slots)[0]);
        if (!table) return nullptr;
        const HeldState state(self);
        // table_section runs unlocked; its result is converted once run returns and the lock is
        // back.
        return table_section_to_py(state.run([&](const tarvix::Project& project) {
            return table_section(project, state.index(), *table);
        }));
    });
}

PyObject* project_metrics(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const HeldState state(self);
        // The conversion reads the held project directly with the lock held; no work is run
        // unlocked.
        return metrics_to_py(state.project(), state.index());
    });
}

PyObject* project_definitions_method(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const HeldState state(self);
        // Built from the root of the project that the held state loaded.
        return definitions_to_py(state.project().root);
    });
}

constexpr std::array<const char*, 3> kProjectDescribeParameters{"table", "dialect", "local"};

PyObject* project_describe_table(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"describe_table", kProjectDescribeParameters, 2}, args, kwargs);
        if (!slots) return nullptr;
        auto table = text_argument("table", (*slots)[0]);
        if (!table) return nullptr;
        auto name = text_argument("dialect", (*slots)[1]);
        if (!name) return nullptr;
        const auto dialect = dialect_named(*name);
        if (!dialect) return nullptr;
        const HeldState state(self);
        // The table is looked up with the lock held, and its model is used while `state` still
        // holds it.
        const auto model = tarvix::sql::find_table(state.project(), state.index(), *table);
        if (!model) return raise_query_error(model.error());
        // An absent `local` counts as false. PyObject_IsTrue returns -1 with an error set when
        // truth-testing fails.
        const int local = (*slots)[2] == nullptr ? 0 : PyObject_IsTrue((*slots)[2]);
        if (local < 0) return nullptr;
        // Without `local`, describe_statement gets an empty directory to read relative file
        // locations from.
        const std::string files_under =
            local ? tarvix::sql::files_directory(state.project()) : std::string();
        return str_from(tarvix::sql::describe_statement(**model, *dialect, files_under));
    });
}

constexpr std::array<const char*, 3> kProjectPlaceQueryParameters{"query", "connection", "local"};

PyObject* project_place_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"place_query", kProjectPlaceQueryParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        // `connection` stays empty and `local_only` false unless place_arguments sets them from
        // the `connection` and `local` slots.
        std::optional<std::string> connection;
        bool local_only = false;
        if (!place_arguments((*slots)[1], (*slots)[2], connection, local_only)) return nullptr;
        auto query = query_argument((*slots)[0]);
        if (!query) return nullptr;
        const HeldState state(self);
        const auto placed = state.run([&](const tarvix::Project&) {
            return session_of(self).place_query(state.held(), *query, connection, local_only);
        });
        // Failures of the query itself are raised with raise_query_failure, where place_values
        // passes raise_query_error.
        return placed_to_py(placed, raise_query_failure);
    });
}

constexpr std::array<const char*, 5> kProjectPlaceValuesParameters{"dimension", "limit", "like",
                                                                   "connection", "local"};

PyObject* project_place_values(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto slots = bind({"place_values", kProjectPlaceValuesParameters, 1}, args, kwargs);
        if (!slots) return nullptr;
        // values_arguments reads dimension, dialect, limit and like in that order.
        std::vector<PyObject*> values{(*slots)[0], nullptr, (*slots)[1], (*slots)[2]};
        auto arguments = values_arguments(values, 0);
        if (!arguments) return nullptr;
        std::optional<std::string> connection;
        bool local_only = false;
        // Here the query's arguments are read before the connection ones, the reverse of
        // place_query's order.
        if (!place_arguments((*slots)[3], (*slots)[4], connection, local_only)) return nullptr;
        const HeldState state(self);
        const auto placed = state.run([&](const tarvix::Project&) {
            return session_of(self).place_values(state.held(), arguments->query, connection,
                                                 local_only);
        });
        return placed_to_py(placed, raise_query_error);
    });
}

PyObject* project_refresh(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // refresh takes no HeldState. The session reloads with the lock let go, and the result is
        // carried out of the block in an optional.
        std::optional<std::expected<tarvix::ReloadChanges, tarvix::LoadError>> refreshed;
        {
            const InterpreterLockReleased released;
            refreshed.emplace(session_of(self).refresh());
        }
        // A failed reload raises the load error.
        if (!*refreshed) return raise_load_error(refreshed->error().message);
        PyBuilder builder;
        write_changes(builder, **refreshed);
        // finish gets a lambda that returns a null JSON value.
        return builder.finish([] { return nlohmann::json(); });
    });
}

PyObject* project_path(PyObject* self, void*) {
    // The getter's closure argument is unused; the path comes straight from the session.
    return guarded([&]() -> PyObject* { return str_from(session_of(self).path()); });
}

PyObject* project_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        // %R puts the path's repr in the text, so a project opened with "demo" shows as
        // tarvix.Project('demo').
        Ref path(project_path(self, nullptr));
        if (!path) return nullptr;
        return PyUnicode_FromFormat("tarvix.Project(%R)", path.get());
    });
}

// Each docstring opens with "name($self, ...)\n--\n\n", the form CPython reads as the method's
// text signature. Methods that take keywords pass through with_keywords and carry METH_VARARGS |
// METH_KEYWORDS.
PyMethodDef g_project_methods[] = {
    {"validate", project_validate, METH_NOARGS,
     "validate($self, /)\n--\n\nWhat `tarvix.validate(path)` gives for the project as last "
     "loaded."},
    {"lint", project_lint, METH_NOARGS,
     "lint($self, /)\n--\n\nWhat `tarvix.lint(path)` gives for the project as last loaded."},
    {"compile_bundle", project_compile_bundle, METH_NOARGS,
     "compile_bundle($self, /)\n--\n\nWhat `tarvix.compile_bundle(path)` gives for the project as "
     "last loaded."},
    {"context_markdown", project_context_markdown, METH_NOARGS,
     "context_markdown($self, /)\n--\n\nWhat `tarvix.context_markdown(path)` gives for the project "
     "as last loaded."},
    {"generate_sql", with_keywords<project_generate_sql>(), METH_VARARGS | METH_KEYWORDS,
     "generate_sql($self, query, dialect=\"duckdb\")\n--\n\n"
     "What `tarvix.generate_sql(path, query, dialect)` gives for the project as last loaded."},
    {"compile_query", with_keywords<project_compile_query>(), METH_VARARGS | METH_KEYWORDS,
     "compile_query($self, query, dialect=\"duckdb\")\n--\n\n"
     "What `tarvix.compile_query(path, query, dialect)` gives for the project as last loaded."},
    {"compile_query_json", with_keywords<project_compile_query_json>(),
     METH_VARARGS | METH_KEYWORDS,
     "compile_query_json($self, query, dialect=\"duckdb\")\n--\n\n"
     "compile_query's answer as the UTF-8 bytes of its compact JSON text, as\n"
     "`json.dumps(answer, ensure_ascii=False, separators=(\",\", \":\"))` writes it; raises as\n"
     "compile_query does."},
    {"check", with_keywords<project_check>(), METH_VARARGS | METH_KEYWORDS,
     "check($self, overrides=None, data=None)\n--\n\n"
     "What `tarvix.check(path, overrides, data)` gives for the project's files as they stand now\n"
     "(positions are read from the files' text, which the loaded state does not keep)."},
    {"compile_values", with_keywords<project_compile_values>(), METH_VARARGS | METH_KEYWORDS,
     "compile_values($self, dimension, dialect=\"duckdb\", limit=100, like=None)\n--\n\n"
     "What `tarvix.compile_values(path, ...)` gives for the project as last loaded."},
    {"dimensions", with_keywords<project_dimensions>(), METH_VARARGS | METH_KEYWORDS,
     "dimensions($self, metrics)\n--\n\n"
     "What `tarvix.dimensions(path, metrics)` gives for the project as last loaded."},
    {"reached_tables", with_keywords<project_reached_tables>(), METH_VARARGS | METH_KEYWORDS,
     "reached_tables($self, metrics)\n--\n\n"
     "The names of the tables whose columns dimensions(metrics) lists, in its order, without\n"
     "the roads to them: quick on a large project. Raises QueryError as dimensions does."},
    {"table_markdown", with_keywords<project_table_markdown>(), METH_VARARGS | METH_KEYWORDS,
     "table_markdown($self, table)\n--\n\n"
     "What `tarvix.table_markdown(path, table)` gives for the project as last loaded."},
    {"metrics", project_metrics, METH_NOARGS,
     "metrics($self, /)\n--\n\nWhat `tarvix.metrics(path)` gives for the project as last loaded."},
    {"definitions", project_definitions_method, METH_NOARGS,
     "definitions($self, /)\n--\n\nWhat `tarvix.definitions(path)` gives for the project's "
     "metrics.yml as it stands now (read afresh, as compile_query reads it)."},
    {"describe_table", with_keywords<project_describe_table>(), METH_VARARGS | METH_KEYWORDS,
     "describe_table($self, table, dialect, local=False)\n--\n\n"
     "The SELECT that lists the columns of the table's relation (name, then the engine's type)\n"
     "in the dialect's own way; with `local`, a relative file location is read from the\n"
     "project's directory, as the local session reads it. Raises QueryError `unknown_table` for\n"
     "a table the project does not have."},
    {"place_query", with_keywords<project_place_query>(), METH_VARARGS | METH_KEYWORDS,
     "place_query($self, query, connection=None, local=False)\n--\n\n"
     "Where a compile_query query runs and its statement there, from one state:\n"
     "{compiled, connection, dialect, engine, places, settings}. The local DuckDB session "
     "(`engine`\n"
     "duckdb, no connection) when `local` or every table is a local file; the connection\n"
     "named, or the one every table lives on, with its manifest settings, otherwise.\n"
     "`compiled` is compile_query's answer in the place's dialect; `local_sql` is the\n"
     "statement the local session runs, its relative file locations named from the project's\n"
     "directory (None elsewhere). Raises QueryError as\n"
     "compile_query does, ValidationError when the place needs the connections of a project\n"
     "that does not validate, and PlacementError (a ValueError) when there is no one place."},
    {"place_values", with_keywords<project_place_values>(), METH_VARARGS | METH_KEYWORDS,
     "place_values($self, dimension, limit=100, like=None, connection=None, local=False)\n--\n\n"
     "place_query for compile_values' statement."},
    {"refresh", project_refresh, METH_NOARGS,
     "refresh($self, /)\n--\n\n"
     "Look at the files again and read only what changed. Returns {\"manifest\": bool, \"added\":\n"
     "[...], \"changed\": [...], \"removed\": [...]}. When the files no longer load, raises the "
     "load\n"
     "error and keeps answering from the last state that loaded."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no setter, so `path` is read-only from Python.
PyGetSetDef g_project_getset[] = {
    {"path", project_path, nullptr, "The path the project was opened with.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With tp_new set to project_new, `Project(path)` loads the project at construction, and a failed
// load means no object.
PyType_Slot g_project_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(project_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(project_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(project_repr)},
    {Py_tp_methods, g_project_methods},
    {Py_tp_getset, g_project_getset},
    {Py_tp_doc, const_cast<char*>(
                    "Project(path)\n--\n\n"
                    "A project loaded once and kept in memory: its methods answer as the module's\n"
                    "functions do for the files as they were at the last load or refresh().")},
    {0, nullptr},
};

// The instance size is ProjectObject's. Without Py_TPFLAGS_BASETYPE, Python code cannot subclass
// Project.
PyType_Spec g_project_spec = {
    "tarvix.Project", sizeof(ProjectObject), 0, Py_TPFLAGS_DEFAULT, g_project_slots,
};

}  // namespace

// The single static spec; create_module builds the Project type from it.
PyType_Spec& project_type_spec() {
    return g_project_spec;
}

}  // namespace tarvix::python
