/*
 * Gives a model entry its path as display text, and finds a project's model by table name with a
 * linear scan over `models`.
 */
#include "core/src/model/project.hpp"

#include "core/src/base/text.hpp"

namespace tarvix {

std::string ModelEntry::file() const {
    return lossy_utf8(path.native());
}

const Model* Project::find_model(std::string_view name) const {
    for (const auto& entry : models) {
        if (entry.model.table.name == name) return &entry.model;
    }
    return nullptr;
}

}  // namespace tarvix
