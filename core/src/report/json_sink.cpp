/*
 * A finished value becomes the root when nothing is open; otherwise it goes at the end of the open
 * array or under the open object's pending key.
 */
#include "core/src/report/json_sink.hpp"

#include <utility>

namespace tarvix {

void JsonTree::place(nlohmann::json value) {
    if (open_.empty()) {
        root_ = std::move(value);
    } else if (open_.back().value.is_array()) {
        open_.back().value.push_back(std::move(value));
    } else {
        open_.back().value[open_.back().key] = std::move(value);
    }
}

void JsonTree::close() {
    nlohmann::json done = std::move(open_.back().value);
    open_.pop_back();
    place(std::move(done));
}

}  // namespace tarvix
