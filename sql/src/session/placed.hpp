// Where a statement runs, and the statement written for that place.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/check/validate.hpp"
#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "core/src/report/issue.hpp"
#include "sql/src/compile/compile.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/place/place.hpp"

namespace tarvix::sql {

// Where a statement runs and the statement written for that place, from one state: the
// statement is planned in the default dialect, its tables decide the place (the manifest's
// connections are read, and so the project must validate, only when they do not all live in
// local files or a connection is named), and it is written again in the place's dialect. The
// local session runs it with relative file locations named from the project's directory
// (`local_sql`), so that it reads the same files whatever the working directory is; `compiled`
// names them as declared, as compile_query shows them. At most one of `refused` (no one place
// for the tables) and `issues` (the project does not validate) is set, and then `place` is not.
template <class Failure>
struct Placed {
    std::expected<Compiled, Failure> compiled;
    std::string local_sql;
    std::optional<StatementPlace> place;
    std::string refused;
    std::vector<tarvix::Issue> issues;
};

// The project's directory made absolute, which the local session reads relative file locations
// under: the statement then reads the same files whatever the process's working directory is.
// Empty when it cannot be made absolute (no working directory): locations stay as declared.
std::string files_directory(const tarvix::Project& project);

// Places what `compile_in(dialect, files_under)` writes (a Failure or a Compiled).
template <class Failure, class Compile>
Placed<Failure> place_compiled(const tarvix::Project& project, const tarvix::ProjectIndex& index,
                               const std::optional<std::string>& connection, bool local_only,
                               Compile&& compile_in) {
    Placed<Failure> out{compile_in(kDefaultDialect, ""), {}, std::nullopt, {}, {}};
    if (!out.compiled) return out;
    if (needs_connections(out.compiled->tables, connection, local_only)) {
        out.issues = tarvix::validate(project, index);
        if (!out.issues.empty()) return out;
    }
    auto place = place_statement(project.manifest, out.compiled->tables, connection, local_only);
    if (!place) {
        out.refused = std::move(place.error());
        return out;
    }
    out.place = *place;
    if (place->connection_name != nullptr) {
        if (place->dialect != kDefaultDialect) out.compiled = compile_in(place->dialect, "");
        return out;
    }
    const std::string files_under = files_directory(project);
    if (files_under.empty()) {
        out.local_sql = out.compiled->sql;
        return out;
    }
    // The same plan with the files named otherwise: it fails only where the first did.
    auto located = compile_in(place->dialect, files_under);
    if (!located) {
        out.compiled = std::move(located);
        return out;
    }
    out.local_sql = std::move(located->sql);
    return out;
}

}  // namespace tarvix::sql
