/*
 * Out-of-line members of Project and ModelEntry: copying a project, freeing its models by the
 * thread that built them, a path as text, and a linear lookup by table name that returns null when
 * nothing matches.
 */
#include "project.hpp"

#include "parallel.hpp"
#include "text.hpp"

namespace tarvix {

Project::Project(const Project& other)
    : root(other.root), manifest(other.manifest), models(other.models) {}

Project& Project::operator=(const Project& other) {
    if (this != &other) *this = Project(other);
    return *this;
}

Project::~Project() {
    free_by_builder(std::span<ModelEntry>(models), built_by);
}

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
