/*
 * Tests that a project index resolves each model's declared relationships to target models by
 * table name and keeps them in declared order with pointers back to the declarations. Only the
 * usable ones become join edges, each as a forward and a reverse edge, and edges can be looked up
 * by the table they leave from.
 */
#include "core/src/model/project_index.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix {
namespace {

Model table(std::string name, std::vector<Relationship> relationships = {}) {
    Model model;
    model.table.name = std::move(name);
    model.relationships = std::move(relationships);
    return model;
}

Relationship join(std::string to, std::optional<std::string> on,
                  std::optional<JoinColumns> columns = std::nullopt) {
    Relationship r;
    r.to = std::move(to);
    r.type = Cardinality::ManyToOne;
    r.on = std::move(on);
    r.columns = std::move(columns);
    return r;
}

// Models get file names m0.yml, m1.yml and so on, so a model's position in the list is its place
// in the index.
Project project_of(std::vector<Model> models) {
    Project project;
    for (std::size_t i = 0; i < models.size(); ++i) {
        project.models.push_back({"m" + std::to_string(i) + ".yml", std::move(models[i])});
    }
    return project;
}

// Every declared relationship is kept, resolved, in declared order; only the usable ones become
// edges, and a table name repeated later resolves to its first model.
TEST(ProjectIndex, ResolvesEveryDeclaredJoinAndMakesEdgesOfTheUsableOnes) {
    const Project project = project_of({
        table("a",
              {
                  join("b", "k"),                                  // on
                  join("c", std::nullopt, JoinColumns{"x", "y"}),  // columns
                  join("nowhere", "k"),                            // unknown target
                  join("b", std::nullopt),                         // neither
                  join("b", "k", JoinColumns{"x", "y"}),           // both: `on` shown
              }),
        table("b"), table("c"),
        table("b", {join("a", "k")}),  // a repeated name: its joins are still its own
    });
    // `joins[i].declared` is compared against addresses inside `project`, so the index refers into
    // the project and the project must stay alive while the index is used.
    const ProjectIndex index(project);

    struct Expected {
        std::size_t target;
        std::optional<std::pair<std::string, std::string>> columns;
        bool usable;
    };
    constexpr std::size_t kNone = DeclaredJoin::kNoModel;
    // A join with `on: k` resolves to the column pair (k, k). When both `on` and `columns` are
    // set, `columns()` still returns the `on` pair but the join is not usable. An unknown target
    // keeps its columns while its target is kNoModel.
    const std::vector<Expected> expected{
        {1, std::pair<std::string, std::string>{"k", "k"}, true},
        {2, std::pair<std::string, std::string>{"x", "y"}, true},
        {kNone, std::pair<std::string, std::string>{"k", "k"}, false},
        {1, std::nullopt, false},
        {1, std::pair<std::string, std::string>{"k", "k"}, false},
    };
    const auto joins = index.joins_of(0);
    ASSERT_EQ(joins.size(), expected.size());
    for (std::size_t i = 0; i < joins.size(); ++i) {
        EXPECT_EQ(joins[i].declared, &project.models[0].model.relationships[i]) << i;
        EXPECT_EQ(joins[i].target, expected[i].target) << i;
        EXPECT_EQ(joins[i].usable(), expected[i].usable) << i;
        const auto columns = joins[i].columns();
        ASSERT_EQ(columns.has_value(), expected[i].columns.has_value()) << i;
        if (columns) {
            EXPECT_EQ(columns->local, expected[i].columns->first) << i;
            EXPECT_EQ(columns->remote, expected[i].columns->second) << i;
        }
    }
    EXPECT_TRUE(index.joins_of(1).empty());
    ASSERT_EQ(index.joins_of(3).size(), 1u);
    // The second model named `b` sits at place 3, and its join to `a` resolves to place 0. A
    // lookup of `b` by name gives the first such model, place 1.
    EXPECT_EQ(index.joins_of(3)[0].target, 0u);

    EXPECT_EQ(index.find_place("b"), 1u);
    EXPECT_EQ(index.find_model("b"), &project.models[1].model);
    EXPECT_EQ(index.find_place("nowhere"), std::nullopt);

    std::vector<std::string> edges;
    for (const JoinEdge& edge : index.edges()) {
        edges.push_back(std::string(edge.from) + "." + std::string(edge.from_column) + ">" +
                        std::string(edge.to) + "." + std::string(edge.to_column) +
                        (edge.fans_out ? "!" : ""));
    }
    // Each usable join gives a forward edge and then its reverse marked with `!`, in model and
    // declaration order. The `on` join makes edges 0 and 1, the `columns` join makes 2 and 3, and
    // model 3's join makes 4 and 5.
    EXPECT_EQ(edges, (std::vector<std::string>{"a.k>b.k", "b.k>a.k!", "a.x>c.y", "c.y>a.x!",
                                               "b.k>a.k", "a.k>b.k!"}));
    // The edges leaving a table, those of every model with its name, in edge order.
    using Indices = std::vector<std::size_t>;
    const auto from = [&](std::string_view table) {
        const auto found = index.edges_from(table);
        return Indices(found.begin(), found.end());
    };
    // `edges_from` yields indices into `edges()`. `b` gets 1 and 4 because both models named `b`
    // contribute, with edge 4 coming from place 3.
    EXPECT_EQ(from("a"), (Indices{0, 2, 5}));
    EXPECT_EQ(from("b"), (Indices{1, 4}));
    EXPECT_EQ(from("c"), (Indices{3}));
    EXPECT_EQ(from("nowhere"), Indices{});
}

}  // namespace
}  // namespace tarvix
