// A warm project's answers to compile_query, kept for the state they were planned on.
#include "compiled_memo.hpp"

#include <utility>

namespace tarvix::sql {

std::string CompiledMemo::key_of(const QueryInput& query, Dialect dialect) {
    std::string key(1, static_cast<char>('0' + static_cast<int>(dialect)));
    if (query.value) {
        key += 'v';
        try {
            // Members in name order, numbers in the shortest text that reads back the same: two
            // values give one text only when they are equal.
            key += query.value->dump();
        } catch (const nlohmann::json::exception&) {
            return {};  // a text that is not UTF-8: planned every time (and refused there)
        }
    } else {
        key += 't';
        key += query.text;
    }
    if (key.size() > kMaxKeyBytes) return {};
    return key;
}

bool CompiledMemo::holds(const State& state,
                         const std::shared_ptr<const Definitions>& definitions) const {
    return serial_ == state.serial && definitions_ == definitions;
}

CompiledMemo::Answer CompiledMemo::find(const State& state,
                                        const std::shared_ptr<const Definitions>& definitions,
                                        const std::string& key) {
    if (key.empty()) return nullptr;
    const std::lock_guard hold(lock_);
    if (!holds(state, definitions)) return nullptr;
    const auto found = answers_.find(key);
    return found == answers_.end() ? nullptr : found->second;
}

void CompiledMemo::keep(const State& state, const std::shared_ptr<const Definitions>& definitions,
                        std::string key, Answer answer) {
    if (key.empty() || !answer) return;
    const std::size_t bytes = key.size() + answer->sql.size();
    const std::lock_guard hold(lock_);
    if (!holds(state, definitions) || answers_.size() >= kMaxAnswers ||
        bytes_ + bytes > kMaxBytes) {
        answers_.clear();
        bytes_ = 0;
        serial_ = state.serial;
        definitions_ = definitions;
    }
    if (answers_.emplace(std::move(key), std::move(answer)).second) bytes_ += bytes;
}

}  // namespace tarvix::sql
