// Small in-memory projects for planning and rendering tests.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/model/model.hpp"
#include "core/src/model/project.hpp"
#include "sql/src/compile/compile.hpp"

namespace tarvix::sql::testing {

// Fluent builder for Model: each method appends to or overwrites model_ and returns *this so calls
// chain. The implicit conversion hands out a copy, which lets a builder chain stand wherever a
// Model is expected, as in make_project's braced lists.
class ModelBuilder {
  public:
    explicit ModelBuilder(std::string table) { model_.table.name = std::move(table); }

    ModelBuilder& columns(std::initializer_list<const char*> names) {
        for (const char* name : names) column(name);
        return *this;
    }
    // Every column is typed "string"; only the name and the time_dimension flag vary.
    ModelBuilder& column(std::string name, bool time_dimension = false) {
        Column c;
        c.name = std::move(name);
        c.type = "string";
        c.time_dimension = time_dimension;
        model_.columns.push_back(std::move(c));
        return *this;
    }
    // Defaults leave filters and valid_grains empty and time_dimension unset. In the resolve
    // tests, a metric with empty valid_grains accepts a Year grain.
    ModelBuilder& metric(std::string name, std::string expr, std::vector<std::string> filters = {},
                         std::vector<TimeGrain> valid_grains = {},
                         std::optional<std::string> time_dimension = std::nullopt) {
        Metric m;
        m.name = std::move(name);
        m.expr = std::move(expr);
        m.filters = std::move(filters);
        m.valid_grains = std::move(valid_grains);
        m.time_dimension = std::move(time_dimension);
        model_.metrics.push_back(std::move(m));
        return *this;
    }
    ModelBuilder& join(std::string to, Cardinality type, std::string on) {
        Relationship r;
        r.to = std::move(to);
        r.type = type;
        r.on = std::move(on);
        model_.relationships.push_back(std::move(r));
        return *this;
    }
    // Sets columns instead of on; use relationship() to build one with both set or neither.
    ModelBuilder& join_columns(std::string to, Cardinality type, std::string local,
                               std::string remote) {
        Relationship r;
        r.to = std::move(to);
        r.type = type;
        r.columns = JoinColumns{std::move(local), std::move(remote)};
        model_.relationships.push_back(std::move(r));
        return *this;
    }
    ModelBuilder& relationship(Relationship r) {
        model_.relationships.push_back(std::move(r));
        return *this;
    }
    ModelBuilder& source(SourceFormat format, std::optional<std::string> location,
                         std::optional<std::string> schema = std::nullopt,
                         std::optional<std::string> relation = std::nullopt) {
        // Positional initialisation: the member between location and schema is always left empty
        // here.
        model_.source = Source{format, std::move(location), std::nullopt, std::move(schema),
                               std::move(relation)};
        return *this;
    }
    // Returns a copy, so the builder can keep changing afterwards without affecting models already
    // taken from it.
    operator Model() const { return model_; }

  private:
    Model model_;
};

// Models in the given order, which stands for project order.
inline Project make_project(std::vector<Model> models) {
    Project project;
    project.root = "/project";
    for (std::size_t i = 0; i < models.size(); ++i) {
        // Each model gets a made-up path numbered from 100, so the first is models/m100.yml and
        // the third is models/m102.yml.
        project.models.push_back(
            {"models/m" + std::to_string(100 + i) + ".yml", std::move(models[i])});
    }
    return project;
}

// A failure of a query given as JSON text, as the tests compare it: a QueryError's JSON, "bad
// query: " and a reading error's message, or the JSON syntax error's text.
inline std::string failure_text(const GenerateFailure& failure) {
    // GenerateFailure is a variant. The lambda picks a formatting per alternative at compile time,
    // and the final else covers every alternative that is neither QueryError nor ReadError.
    return std::visit(
        [](const auto& f) -> std::string {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, QueryError>)
                return f.to_json();
            else if constexpr (std::is_same_v<T, ReadError>)
                return "bad query: " + f.message();
            else
                return f.display();
        },
        failure);
}

}  // namespace tarvix::sql::testing
