#include "project.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "text.hpp"

namespace tarvix {

Project::Project(const Project& other)
    : root(other.root), manifest(other.manifest), models(other.models) {}

Project& Project::operator=(const Project& other) {
    if (this != &other) *this = Project(other);
    return *this;
}

Project::~Project() {
    if (built_by.size() != models.size() || models.empty()) return;
    const std::size_t threads = 1 + *std::max_element(built_by.begin(), built_by.end());
    if (threads < 2) return;
    // Two threads freeing from the same share of the heap contend for its lock, so each thread
    // frees exactly the models one loading thread built.
    const auto free_built_by = [this](std::size_t worker) noexcept {
        for (std::size_t i = 0; i < models.size(); ++i) {
            if (built_by[i] == worker) {
                ModelEntry gone = std::move(models[i]);
            }
        }
    };
    std::vector<std::jthread> helpers;
    std::size_t started = 1;
    for (; started < threads; ++started) {
        try {
            helpers.emplace_back(free_built_by, started);
        } catch (const std::system_error&) {
            break;  // what no thread took is freed with the vector below
        }
    }
    free_built_by(0);
}

std::string ModelEntry::file() const { return lossy_utf8(path.native()); }

const Model* Project::find_model(std::string_view name) const {
    for (const auto& entry : models) {
        if (entry.model.table.name == name) return &entry.model;
    }
    return nullptr;
}

}  // namespace tarvix
