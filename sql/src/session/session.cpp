// The front door over a warm project.
#include "session.hpp"

#include <utility>

namespace tarvix::sql {

// Passes a WarmProject::open failure on as its LoadError. The Session is built with `new` because
// its constructor is private, which make_unique could not call.
std::expected<std::unique_ptr<Session>, LoadError> Session::open(std::string path) {
    auto warm = WarmProject::open(std::move(path));
    if (!warm) return std::unexpected(std::move(warm.error()));
    return std::unique_ptr<Session>(new Session(std::move(*warm)));
}

// The cache is keyed by the state's project root, so states of one project share whatever it
// returns for that root.
std::shared_ptr<const ProjectDefinitions> Session::definitions(const WarmState& state) {
    return definitions_.current(state.tracked.project.root);
}

std::expected<Session::Answer, GenerateFailure> Session::compile(const WarmState& state,
                                                                 const QueryInput& query,
                                                                 Dialect dialect,
                                                                 std::string_view files_under) {
    // Reads the definitions once and hands them to compile_with, the same path place_query uses.
    return compile_with(state, definitions(state), query, dialect, files_under);
}

std::expected<Session::Answer, GenerateFailure> Session::compile_with(
    const WarmState& state, const std::shared_ptr<const ProjectDefinitions>& definitions,
    const QueryInput& query, Dialect dialect, std::string_view files_under) {
    // The memo key covers the query and dialect. files_under is prefixed only onto a non-empty
    // key, so an empty key stays empty. The NUL ends the directory so that a directory and a key
    // cannot run together into another pair's text.
    std::string key = CompiledMemo::key_of(query, dialect);
    if (!key.empty() && !files_under.empty()) {
        // Dialect keys start with a digit: 'L' keeps the located answers apart.
        key = "L" + std::string(files_under) + '\0' + key;
    }
    // An answer kept for this state and these definitions is returned without planning again.
    if (auto kept = memo_.find(state, definitions, key)) return kept;
    // The session always plans with the extended options and changes only files_under.
    PlanOptions options = PlanOptions::extended();
    options.files_under = files_under;
    auto compiled = compile_input(state.tracked.project, state.index, query, dialect, options,
                                  definitions.get());
    // Failures are not kept, so a query that fails is planned again on every call.
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    // Held as a shared pointer to const so that every later memo hit can hand out the same
    // Compiled.
    auto answer = std::make_shared<const Compiled>(std::move(*compiled));
    memo_.keep(state, definitions, std::move(key), answer);
    return answer;
}

// Reads the definitions once so that every dialect the placement asks for is planned against the
// same ones. The lambda goes through compile_with, and so through the memo.
Placed<GenerateFailure> Session::place_query(const WarmState& state, const QueryInput& query,
                                             const std::optional<std::string>& connection,
                                             bool local_only) {
    const auto read = definitions(state);
    return place_compiled<GenerateFailure>(
        state.tracked.project, state.index, connection, local_only,
        [&](Dialect dialect,
            std::string_view files_under) -> std::expected<Compiled, GenerateFailure> {
            auto answer = compile_with(state, read, query, dialect, files_under);
            if (!answer) return std::unexpected(std::move(answer.error()));
            // place_compiled takes a Compiled by value, so the kept answer is copied out of its
            // shared pointer.
            return **answer;
        });
}

// Values statements skip the memo and the definitions: each dialect asked for is compiled anew.
Placed<QueryError> Session::place_values(const WarmState& state, const ValuesQuery& query,
                                         const std::optional<std::string>& connection,
                                         bool local_only) {
    return place_compiled<QueryError>(state.tracked.project, state.index, connection, local_only,
                                      [&](Dialect dialect, std::string_view files_under) {
                                          return compile_values(state.tracked.project, state.index,
                                                                query, dialect, files_under);
                                      });
}

}  // namespace tarvix::sql
