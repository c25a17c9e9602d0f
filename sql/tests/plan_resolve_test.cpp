/*
 * Checks query resolution. resolve turns a Query (metric names, dimension names and an optional
 * grain) into a plan with a base model, metrics, time dimension, dimensions and join steps, or
 * into an error rendered as JSON. summary flattens either outcome into one string, so table rows
 * compare as text, and shop() supplies a five-model project. The PlanJoinPath tests drive bfs_path
 * over a ProjectIndex directly to check shortest-path tie-breaking and fan-out marks, and resolve
 * a 3000-hop chain.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/src/model/project_index.hpp"
#include "plan_fixture.hpp"
#include "sql/src/plan/dimensions.hpp"
#include "sql/src/plan/join_path.hpp"
#include "sql/src/plan/metrics.hpp"
#include "sql/src/plan/plan_query.hpp"
#include "sql/src/plan/reachable.hpp"

namespace tarvix::sql {
namespace {

using testing::make_project;
using testing::ModelBuilder;
using C = Cardinality;

// The plan in one line: base, metrics (with the model's first column as a marker of which
// declaration was taken), time dimension, dimensions and joins; or the error's JSON.
std::string summary(const Project& project, const Query& query) {
    // On failure the error is rendered as JSON, which is what the error rows in the tables spell
    // out.
    auto plan = resolve(project, query);
    if (!plan) return plan.error().to_json();
    std::string out = "base=" + plan->base->table.name;
    out += " metrics=";
    // Each entry ends in a space, so an empty section leaves labels adjacent, as in "dims=joins="
    // for a plan with no dimensions or joins.
    for (const Metric* m : plan->metrics) out += m->name + "(" + m->expr + ") ";
    if (plan->time_dimension) out += "time=" + std::string(*plan->time_dimension) + " ";
    out += "dims=";
    for (const auto& d : plan->dimensions)
        out += std::string(d.table) + "." + std::string(d.column) + " ";
    out += "joins=";
    for (const auto& j : plan->joins) {
        out += std::string(j.from) + "." + std::string(j.from_column) + ">" + std::string(j.to) +
               "." + std::string(j.to_column) + " ";
        // Each join step carries a resolved target, which must be the same model that find_model
        // returns for that step's to-name.
        EXPECT_EQ(j.target, project.find_model(j.to));
    }
    return out;
}

// Builds a Query; dimensions default to none and grain to unset.
Query query(std::vector<std::string> metrics, std::vector<std::string> dimensions = {},
            std::optional<TimeGrain> grain = std::nullopt) {
    Query q;
    q.metrics = std::move(metrics);
    q.dimensions = std::move(dimensions);
    q.grain = grain;
    return q;
}

// orders -> customers (many_to_one), customers -> regions (many_to_one),
// orders -> shipments via columns (one_to_one); customers declares a one_to_many to invoices.
Project shop() {
    // status appears on orders, customers and shipments to test which table a bare name picks.
    // revenue allows Day and Month, and mrr allows Month and Quarter.
    return make_project({
        ModelBuilder("orders")
            .columns({"order_id", "customer_id", "amount", "status"})
            .column("created_at", true)
            .column("shipped_at", true)
            .metric("revenue", "SUM(amount)", {}, {TimeGrain::Day, TimeGrain::Month})
            .metric("order_count", "COUNT(*)")
            .join("customers", C::ManyToOne, "customer_id")
            .join_columns("shipments", C::OneToOne, "order_id", "shipped_order"),
        ModelBuilder("customers")
            .columns({"customer_id", "region_id", "segment", "status"})
            .metric("customer_count", "COUNT(*)")
            .metric("mrr", "SUM(x)", {}, {TimeGrain::Month, TimeGrain::Quarter})
            .join("regions", C::ManyToOne, "region_id")
            .join("invoices", C::OneToMany, "customer_id"),
        ModelBuilder("regions").columns({"region_id", "region_name"}),
        ModelBuilder("shipments").columns({"shipped_order", "carrier", "status"}),
        ModelBuilder("invoices")
            .columns({"invoice_id", "customer_id", "paid"})
            .metric("paid_count", "COUNT(paid)"),
    });
}

TEST(PlanResolve, MetricsBaseTableAndGrain) {
    const Project p = shop();
    // revenue is declared on both a and b, in that order.
    const Project twice = make_project({
        ModelBuilder("a").columns({"x"}).metric("revenue", "SUM(first)"),
        ModelBuilder("b")
            .columns({"y"})
            .metric("revenue", "SUM(second)")
            .metric("count_b", "COUNT(*)"),
    });
    const Project no_time =
        make_project({ModelBuilder("t").columns({"x"}).metric("m", "COUNT(*)")});
    // timed declares a time dimension that is not a column of t. The last row shows the plan
    // reports that name as given, ahead of the flagged column a.
    const Project declared_time =
        make_project({ModelBuilder("t")
                          .column("a", true)
                          .metric("plain", "COUNT(*)")
                          .metric("timed", "COUNT(*)", {}, {}, "not_a_column")});
    struct Case {
        const Project* project;
        Query query;
        std::string expected;
    };
    // Metric lookup is exact, so Revenue is unknown, yet suggestions still offer revenue.
    // Qualified names such as orders.revenue are not matched and get no suggestion. Duplicates in
    // the request are kept in the plan, and a name declared twice is suggested twice. In these
    // rows, a plan without a grain has no time dimension, while order_count at Year takes
    // created_at, the first flagged column.
    const Case cases[] = {
        {&p, query({}), R"({"code":"no_metrics"})"},
        {&p, query({"revnue"}),
         R"({"code":"unknown_metric","name":"revnue","suggestions":["revenue"]})"},
        {&p, query({"zzzzzz"}), R"({"code":"unknown_metric","name":"zzzzzz","suggestions":[]})"},
        {&p, query({"orders.revenue"}),
         R"({"code":"unknown_metric","name":"orders.revenue","suggestions":[]})"},
        {&p, query({"Revenue"}),
         R"({"code":"unknown_metric","name":"Revenue","suggestions":["revenue"]})"},
        {&p, query({"revenue", "revenue", "order_count"}),
         "base=orders metrics=revenue(SUM(amount)) revenue(SUM(amount)) order_count(COUNT(*)) "
         "dims=joins="},
        // The third metric is never looked at.
        {&p, query({"revenue", "customer_count", "nope"}),
         R"({"code":"metrics_span_tables","tables":["orders","customers"]})"},
        // The first declaration wins even when it is on another table than the other metrics.
        {&twice, query({"count_b", "revenue"}),
         R"({"code":"metrics_span_tables","tables":["b","a"]})"},
        {&twice, query({"revenue"}), "base=a metrics=revenue(SUM(first)) dims=joins="},
        {&twice, query({"revenu"}),
         R"({"code":"unknown_metric","name":"revenu","suggestions":["revenue","revenue"]})"},
        // Grain checks come before any dimension is looked at.
        {&p, query({"revenue"}, {"nope"}, TimeGrain::Hour),
         R"({"code":"incompatible_grain","metric":"revenue","grain":"hour","valid":["day","month"]})"},
        {&p, query({"order_count", "revenue"}, {}, TimeGrain::Year),
         R"({"code":"incompatible_grain","metric":"revenue","grain":"year","valid":["day","month"]})"},
        {&p, query({"order_count"}, {}, TimeGrain::Year),
         "base=orders metrics=order_count(COUNT(*)) time=created_at dims=joins="},
        {&no_time, query({"m"}, {"nope"}, TimeGrain::Day),
         R"({"code":"no_time_dimension","table":"t"})"},
        {&no_time, query({"m"}), "base=t metrics=m(COUNT(*)) dims=joins="},
        {&declared_time, query({"plain", "timed"}, {}, TimeGrain::Day),
         "base=t metrics=plain(COUNT(*)) timed(COUNT(*)) time=not_a_column dims=joins="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summary(*c.project, c.query), c.expected) << c.query.metrics.size();
    }
}

TEST(PlanResolve, DimensionsAndJoinPaths) {
    const Project p = shop();
    struct Case {
        std::vector<std::string> metrics;
        std::vector<std::string> dimensions;
        std::string expected;
    };
    // Dimensions in the plan follow request order, while each join step appears once, in the order
    // it is first needed. A qualified name that misses still draws suggestions by bare column
    // name. From customers, orders lies only against orders' many_to_one, which counts as a
    // fan-out.
    const Case cases[] = {
        // The base table's own column wins over other tables' columns of the same name.
        {{"revenue"},
         {"status"},
         "base=orders metrics=revenue(SUM(amount)) dims=orders.status joins="},
        {{"revenue"},
         {"segment", "customers.status"},
         "base=orders metrics=revenue(SUM(amount)) dims=customers.segment customers.status "
         "joins=orders.customer_id>customers.customer_id "},
        // Through customers to regions; a later dimension on customers adds nothing.
        {{"revenue"},
         {"region_name", "segment"},
         "base=orders metrics=revenue(SUM(amount)) dims=regions.region_name customers.segment "
         "joins=orders.customer_id>customers.customer_id customers.region_id>regions.region_id "},
        // The second path shares its first step with the first: only its tail is added.
        {{"revenue"},
         {"segment", "region_name", "customers.status"},
         "base=orders metrics=revenue(SUM(amount)) dims=customers.segment regions.region_name "
         "customers.status "
         "joins=orders.customer_id>customers.customer_id customers.region_id>regions.region_id "},
        {{"revenue"},
         {"carrier"},
         "base=orders metrics=revenue(SUM(amount)) dims=shipments.carrier "
         "joins=orders.order_id>shipments.shipped_order "},
        // The only route crosses customers' one_to_many to invoices in its forward direction.
        {{"revenue"}, {"paid"}, R"({"code":"fan_out_join","from":"customers","to":"invoices"})"},
        // Its reverse, invoices -> customers, does not fan out.
        {{"paid_count"},
         {"segment"},
         "base=invoices metrics=paid_count(COUNT(paid)) dims=customers.segment "
         "joins=invoices.customer_id>customers.customer_id "},
        {{"customer_count"},
         {"amount"},
         R"({"code":"fan_out_join","from":"customers","to":"orders"})"},
        {{"customer_count"},
         {"region_name"},
         "base=customers metrics=customer_count(COUNT(*)) dims=regions.region_name "
         "joins=customers.region_id>regions.region_id "},
        {{"revenue"},
         {"custmers.region"},
         R"({"code":"unknown_dimension","name":"custmers.region","suggestions":[]})"},
        {{"revenue"},
         {"customers.segmnt"},
         R"({"code":"unknown_dimension","name":"customers.segmnt","suggestions":["segment"]})"},
        // Suggestions come from every model, even when qualified with another table.
        {{"revenue"},
         {"regions.carrier"},
         R"({"code":"unknown_dimension","name":"regions.carrier","suggestions":["carrier"]})"},
        {{"revenue"},
         {"carier"},
         R"({"code":"unknown_dimension","name":"carier","suggestions":["carrier"]})"},
        {{"customer_count"},
         {"order_id"},
         R"({"code":"fan_out_join","from":"customers","to":"orders"})"},
        // A bare name on the base table (customers) resolves there.
        {{"customer_count"},
         {"invoices.customer_id", "status", "customers.nope"},
         R"({"code":"unknown_dimension","name":"customers.nope","suggestions":[]})"},
        // Dimension failures come before any join failure.
        {{"customer_count"},
         {"amount", "nope"},
         R"({"code":"unknown_dimension","name":"nope","suggestions":[]})"},
    };
    for (const Case& c : cases) {
        // The failure label reads the first dimension, so every row here must request at least
        // one.
        EXPECT_EQ(summary(p, query(c.metrics, c.dimensions)), c.expected) << c.dimensions[0];
    }
}

TEST(PlanResolve, AmbiguityDuplicatesAndIgnoredRelationships) {
    // both sets on and columns together, and neither sets neither. With these two and a
    // relationship to the missing model nowhere, orders still reaches only customers, as the
    // carrier row shows.
    Relationship both;
    both.to = "shipments";
    both.on = "id";
    both.columns = JoinColumns{"id", "id"};
    Relationship neither;
    neither.to = "shipments";
    const Project p = make_project({
        ModelBuilder("orders")
            .columns({"id"})
            .metric("n", "COUNT(*)")
            .join("nowhere", C::ManyToOne, "id")
            .relationship(both)
            .relationship(neither)
            .join("customers", C::ManyToOne, "id"),
        ModelBuilder("customers").columns({"id", "status"}),
        ModelBuilder("shipments").columns({"id", "status", "carrier"}),
        ModelBuilder("twin").columns({"only_twin"}),
        ModelBuilder("twin").columns({"only_twin", "other"}),
    });
    struct Case {
        std::string dimension;
        std::string expected;
    };
    // orders has no status, so the bare name matches customers and shipments, listed in project
    // order. twin.other is unknown even though the second twin has that column, so a qualified
    // name consults only the first model named twin, while the bare only_twin matches both copies.
    const Case cases[] = {
        {"status",
         R"({"code":"ambiguous_dimension","name":"status","candidates":["customers.status","shipments.status"]})"},
        // A model loaded twice counts twice.
        {"only_twin",
         R"({"code":"ambiguous_dimension","name":"only_twin","candidates":["twin.only_twin","twin.only_twin"]})"},
        {"carrier", R"({"code":"no_join_path","from":"orders","to":"shipments"})"},
        {"twin.other",
         R"({"code":"unknown_dimension","name":"twin.other","suggestions":["other"]})"},
        {"customers.status",
         "base=orders metrics=n(COUNT(*)) dims=customers.status joins=orders.id>customers.id "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summary(p, query({"n"}, {c.dimension})), c.expected) << c.dimension;
}

// Shortest paths, ties broken by discovery order: the table taken first from the queue, then
// the first edge in list order (project order, declared order, forward before reverse).
TEST(PlanJoinPath, TieBreaksAndFanOutEdges) {
    // Edges: a to c and a to b (c declared first), b to d, c to d, c to e (one_to_many), and e to
    // f. Both routes from a to d take two steps, which makes the tie-break visible.
    const Project p = make_project({
        ModelBuilder("a")
            .columns({"k"})
            .metric("m", "COUNT(*)")
            .join("c", C::ManyToOne, "k")
            .join("b", C::ManyToOne, "k"),
        ModelBuilder("b").columns({"k"}).join("d", C::ManyToOne, "k"),
        ModelBuilder("c").columns({"k"}).join("d", C::ManyToOne, "k").join("e", C::OneToMany, "k"),
        ModelBuilder("d").columns({"k", "d_only"}),
        ModelBuilder("e").columns({"k"}).join("f", C::ManyToOne, "k"),
        ModelBuilder("f").columns({"k", "f_only"}),
    });
    // bfs_path returns indices into index.edges(), which path_text maps back to edge endpoints.
    const ProjectIndex index(p);
    // Renders a path as from>to steps, each marked ! when the edge fans out. It returns "none"
    // when no path exists, which keeps that case distinct from the empty string of a zero-step
    // path.
    auto path_text = [&](std::string_view from, std::string_view to, bool fan) {
        auto path = bfs_path(index, from, to, fan);
        if (!path) return std::string("none");
        std::string out;
        for (std::size_t i : *path) {
            const JoinEdge& e = index.edges()[i];
            out += std::string(e.from) + ">" + std::string(e.to) + (e.fans_out ? "! " : " ");
        }
        return out;
    };
    // A table reaches itself with an empty path.
    EXPECT_EQ(path_text("a", "a", false), "");
    EXPECT_EQ(path_text("a", "d", false), "a>c c>d ");  // c is declared before b on a
    // d's reverse edges are listed with b's relationships before c's.
    EXPECT_EQ(path_text("d", "a", true), "d>b! b>a! ");
    // The only route to f runs through c>e, a one_to_many edge, so it is excluded when fan-out
    // edges are not allowed.
    EXPECT_EQ(path_text("a", "f", false), "none");
    EXPECT_EQ(path_text("a", "f", true), "a>c c>e! e>f ");
    // An unknown table name yields no path rather than an error.
    EXPECT_EQ(path_text("a", "zzz", true), "none");
    // Instead of no_join_path, resolve names the fanning edge on the route, c to e.
    EXPECT_EQ(summary(p, query({"m"}, {"f_only"})),
              R"({"code":"fan_out_join","from":"c","to":"e"})");
    EXPECT_EQ(summary(p, query({"m"}, {"d_only"})),
              "base=a metrics=m(COUNT(*)) dims=d.d_only joins=a.k>c.k c.k>d.k ");
}

// A long chain is searched without recursion.
TEST(PlanJoinPath, LongChain) {
    // Builds t0 through t3000 in a line, each joined to the next on k. The metric sits on t0 and
    // the column last only on t3000, so resolving last needs every link.
    std::vector<Model> models;
    const int hops = 3000;
    for (int i = 0; i <= hops; ++i) {
        ModelBuilder m("t" + std::to_string(i));
        m.columns({"k"});
        if (i == 0) m.metric("m", "COUNT(*)");
        if (i < hops) m.join("t" + std::to_string(i + 1), C::ManyToOne, "k");
        if (i == hops) m.column("last");
        // The builder converts to a copy of its Model here.
        models.push_back(m);
    }
    const Project p = make_project(std::move(models));
    auto plan = resolve(p, query({"m"}, {"last"}));
    ASSERT_TRUE(plan) << plan.error().to_json();
    // 3000 hops give exactly 3000 join steps, ending at the last table.
    EXPECT_EQ(plan->joins.size(), static_cast<std::size_t>(hops));
    EXPECT_EQ(plan->joins.back().to, "t3000");
}

}  // namespace
}  // namespace tarvix::sql
