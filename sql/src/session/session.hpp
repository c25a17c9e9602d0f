// The front door over a warm project: its state, and the questions answered from a state
// (compile_query's answers, kept for the state; statements placed where their tables live).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/load/loader.hpp"
#include "core/src/load/warm_project.hpp"
#include "sql/src/compile/compile.hpp"
#include "sql/src/compile/values.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/plan/project_definitions.hpp"
#include "sql/src/query_error.hpp"
#include "sql/src/session/compiled_memo.hpp"
#include "sql/src/session/definitions_cache.hpp"
#include "sql/src/session/placed.hpp"
#include "sql/src/session/query_input.hpp"

namespace tarvix::sql {

// A warm project with what is derived from its states: the metric definitions as metrics.yml
// stands, and the answers to compile_query kept for the state they were planned on. Each
// question is asked of one state, which the caller holds (state()) until it is done with the
// answer, as answers point into it. Safe to share between threads: readers answer side by side,
// each from the state it took, while a refresh replaces the state.
class Session {
  public:
    using Answer = CompiledMemo::Answer;

    static std::expected<std::unique_ptr<Session>, LoadError> open(std::string path);

    const std::string& path() const { return warm_.path(); }

    // The state as of the last load or successful refresh (waits for a refresh under way).
    std::shared_ptr<const WarmState> state() const { return warm_.state(); }

    // Reads what changed on disk into a new state.
    std::expected<ReloadChanges, LoadError> refresh() { return warm_.refresh(); }

    // The project's metric definitions as metrics.yml stands now.
    std::shared_ptr<const ProjectDefinitions> definitions(const WarmState& state);

    // compile_query's answer on `state`, kept or planned, with relative file locations read
    // under `files_under` where it is given (see files_directory).
    std::expected<Answer, GenerateFailure> compile(const WarmState& state, const QueryInput& query,
                                                   Dialect dialect,
                                                   std::string_view files_under = {});

    // compile_query's answer placed where its tables live (see Placed).
    Placed<GenerateFailure> place_query(const WarmState& state, const QueryInput& query,
                                        const std::optional<std::string>& connection,
                                        bool local_only);

    // compile_values's statement placed where its table lives.
    Placed<QueryError> place_values(const WarmState& state, const ValuesQuery& query,
                                    const std::optional<std::string>& connection, bool local_only);

  private:
    explicit Session(WarmProject&& warm) : warm_(std::move(warm)) {}

    std::expected<Answer, GenerateFailure> compile_with(
        const WarmState& state, const std::shared_ptr<const ProjectDefinitions>& definitions,
        const QueryInput& query, Dialect dialect, std::string_view files_under);

    WarmProject warm_;
    DefinitionsCache definitions_;
    CompiledMemo memo_;
};

}  // namespace tarvix::sql
