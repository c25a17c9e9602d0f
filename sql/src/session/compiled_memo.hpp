// A warm project's answers to compile_query, kept for the state they were planned on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/src/load/warm_project.hpp"
#include "sql/src/compile/compile.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/read/query.hpp"
#include "sql/src/session/query_input.hpp"

namespace tarvix::sql {

// What a query is planned into depends on the project's state, the definitions read from its
// metrics.yml, the query's JSON value and the dialect, and on nothing else: an answer planned
// once is given again for the same four. The memo holds the answers of one state and one
// reading of the definitions, and forgets them all when either is replaced. A refusal is not
// kept (its message may point into a file, read when it is made). Bounded: at most
// `kMaxAnswers` answers and `kMaxBytes` bytes of keys and statements, after which it starts
// afresh; a query whose JSON is longer than `kMaxKeyBytes` is planned every time.
class CompiledMemo {
  public:
    using Definitions = ProjectDefinitions;
    using State = tarvix::WarmState;
    using Answer = std::shared_ptr<const Compiled>;

    // The key of `query` in `dialect`; empty when it is not to be kept.
    static std::string key_of(const QueryInput& query, Dialect dialect);

    // The answer kept for `key` on this state with these definitions, or null.
    Answer find(const State& state, const std::shared_ptr<const Definitions>& definitions,
                const std::string& key);

    void keep(const State& state, const std::shared_ptr<const Definitions>& definitions,
              std::string key, Answer answer);

  private:
    static constexpr std::size_t kMaxAnswers = 512;
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
    static constexpr std::size_t kMaxKeyBytes = std::size_t{16} << 10;

    // Whether the answers held are those of `state` and `definitions` (the lock held).
    bool holds(const State& state, const std::shared_ptr<const Definitions>& definitions) const;

    std::mutex lock_;
    // The serial of the state the answers were planned on. They point into that state, and are
    // only given to a reader of it, which holds it.
    std::uint64_t serial_ = 0;
    std::shared_ptr<const Definitions> definitions_;
    std::unordered_map<std::string, Answer> answers_;
    std::size_t bytes_ = 0;
};

}  // namespace tarvix::sql
