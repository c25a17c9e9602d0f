// Written roads: reading them, following them through the relationship graph, and the statements
// a query naming them compiles to.
#include "sql/src/plan/road.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/src/model/project_index.hpp"
#include "plan_fixture.hpp"
#include "sql/src/compile/compile.hpp"

namespace tarvix::sql {
namespace {

using testing::make_project;
using testing::ModelBuilder;
using C = Cardinality;

// Nation reached from lineitem through the supplier (two hops) and through the order's customer
// (three); accounts reached from invoices by two relationships, and from themselves.
Project roads_project() {
    // The invoices and accounts metrics name roads inside their own text: paid_in_eu in its
    // expression, parent_in_eu and with_children in their filters, and parents inside
    // COUNT(DISTINCT). regional writes the bare accounts.region, which two relationships reach.
    // with_children follows the self-relationship toward the children. So the Compiles cases
    // expect those two metrics to be refused, as ambiguous_road and fan_out_join.
    return make_project({
        ModelBuilder("lineitem")
            .columns({"l_orderkey", "l_suppkey", "l_price"})
            .metric("revenue", "SUM(l_price)")
            .metric("suppliers", "COUNT(DISTINCT l_suppkey)")
            .join_columns("orders", C::ManyToOne, "l_orderkey", "o_orderkey")
            .join_columns("supplier", C::ManyToOne, "l_suppkey", "s_suppkey"),
        ModelBuilder("orders")
            .columns({"o_orderkey", "o_custkey"})
            .join_columns("customer", C::ManyToOne, "o_custkey", "c_custkey"),
        ModelBuilder("customer")
            .columns({"c_custkey", "c_nationkey"})
            .join_columns("nation", C::ManyToOne, "c_nationkey", "n_nationkey"),
        ModelBuilder("supplier")
            .columns({"s_suppkey", "s_nationkey"})
            .join_columns("nation", C::ManyToOne, "s_nationkey", "n_nationkey"),
        ModelBuilder("nation").columns({"n_nationkey", "n_name"}),
        ModelBuilder("invoices")
            .columns({"id", "billed_to", "paid_by", "amount"})
            .metric("billed", "SUM(amount)")
            .metric("paid_in_eu", "SUM(CASE WHEN accounts(paid_by).region = 'EU' THEN amount END)")
            .metric("parent_in_eu", "SUM(amount)",
                    {"accounts(billed_to)->accounts(parent_id).region = 'EU'"})
            .metric("regional", "SUM(CASE WHEN accounts.region = 'EU' THEN amount END)")
            .join_columns("accounts", C::ManyToOne, "billed_to", "account_id")
            .join_columns("accounts", C::ManyToOne, "paid_by", "account_id"),
        ModelBuilder("accounts")
            .columns({"account_id", "parent_id", "region", "name"})
            .metric("account_count", "COUNT(*)")
            .metric("with_children", "COUNT(*)", {"accounts(account_id).name IS NOT NULL"})
            .metric("parents", "COUNT(DISTINCT accounts(parent_id).name)")
            .join_columns("accounts", C::ManyToOne, "parent_id", "account_id"),
    });
}

// Each case reads the text with parse_road. On success written_text must give back the text
// unchanged; on failure the case compares the error's JSON. An error's position counts characters
// from 1 and points at the first one that cannot continue the road. In "accounts(paid_by.region"
// the '.' at 17 stands where ')' belongs. In "a->b.c d" the space is the 7th character.
// "supplier->nation" fails at 17, one past its 16 characters, where a final .column is required.
TEST(Road, Reads) {
    struct Case {
        std::string_view text;
        std::string expected;  // the road as written back, or the error as JSON
    };
    const Case cases[] = {
        {"supplier->nation.n_name", "supplier->nation.n_name"},
        {"accounts(paid_by).region", "accounts(paid_by).region"},
        {"accounts(parent_id)->accounts(parent_id).name",
         "accounts(parent_id)->accounts(parent_id).name"},
        {"supplier->nation", R"j({"code":"bad_road","name":"supplier->nation","position":17})j"},
        {"supplier->.n_name", R"j({"code":"bad_road","name":"supplier->.n_name","position":11})j"},
        {"accounts(paid_by.region",
         R"j({"code":"bad_road","name":"accounts(paid_by.region","position":17})j"},
        {"accounts().region", R"j({"code":"bad_road","name":"accounts().region","position":10})j"},
        {"a->b.c d", R"j({"code":"bad_road","name":"a->b.c d","position":7})j"},
    };
    for (const Case& c : cases) {
        auto road = parse_road(c.text);
        // The text is streamed after the comparison so that a failure names the case that broke.
        EXPECT_EQ(road ? written_text(*road) : road.error().to_json(), c.expected) << c.text;
    }
    // A road of more hops than any question needs stops reading, however long the text.
    std::string long_road;
    // 10000 copies of "a->" followed by "b.c" make 10001 hops, each well formed, so the refusal
    // can rest only on the number of hops. Only the error code is checked, not the position.
    for (int i = 0; i < 10000; ++i) long_road += "a->";
    long_road += "b.c";
    auto road = parse_road(long_road);
    ASSERT_FALSE(road.has_value());
    EXPECT_EQ(road.error().code(), "bad_road");
}

// find_road follows a parsed road from a base table and returns the edges taken. A hop with a
// parenthesised column picks the relationship joined on that column. A bare hop must be the only
// relationship to that table; otherwise ambiguous_road lists each candidate. The last argument,
// true here, lets a road cross a fan-out, which is how accounts reaches invoices(paid_by) and its
// own children.
TEST(Road, FollowsTheGraph) {
    const Project project = roads_project();
    const ProjectIndex index(project);
    struct Case {
        std::string_view base;
        std::string_view text;
        std::string expected;  // the road taken, written back, or the error as JSON
    };
    // In unknown_road, "from" names the table where the failing hop starts, and the suggestions
    // are hops leaving that table only. nation is two hops from lineitem, so its suggestions are
    // empty. accounts(region) names a plain column rather than a join column, so both real
    // relationships are offered.
    const Case cases[] = {
        {"lineitem", "supplier->nation.n_name", "supplier->nation"},
        {"lineitem", "orders->customer->nation.n_name", "orders->customer->nation"},
        {"invoices", "accounts(paid_by).region", "accounts(paid_by)"},
        {"invoices", "accounts(billed_to)->accounts(parent_id).name",
         "accounts(billed_to)->accounts(parent_id)"},
        // The parent leaves by parent_id; the children are found by it.
        {"accounts", "accounts(parent_id).name", "accounts(parent_id)"},
        {"accounts", "accounts(account_id).name", "accounts(account_id)"},
        {"accounts", "invoices(paid_by).amount", "invoices(paid_by)"},
        {"invoices", "accounts.region",
         R"j({"code":"ambiguous_road","name":"accounts.region","roads":["accounts(billed_to).region","accounts(paid_by).region"]})j"},
        {"invoices", "accounts(region).region",
         R"j({"code":"unknown_road","name":"accounts(region).region","from":"invoices","hop":"accounts(region)","suggestions":["accounts(billed_to)","accounts(paid_by)"]})j"},
        {"lineitem", "suplier->nation.n_name",
         R"j({"code":"unknown_road","name":"suplier->nation.n_name","from":"lineitem","hop":"suplier","suggestions":["supplier"]})j"},
        {"lineitem", "nation.n_name",
         R"j({"code":"unknown_road","name":"nation.n_name","from":"lineitem","hop":"nation","suggestions":[]})j"},
    };
    for (const Case& c : cases) {
        auto road = parse_road(c.text);
        ASSERT_TRUE(road.has_value()) << c.text;
        // The raw text is passed alongside the parsed road so that errors can report it as their
        // "name".
        auto edges = find_road(index, c.base, *road, c.text, true);
        // road_text writes the edges taken without the final column. A hop over a relationship
        // that needs telling apart keeps its column in parentheses, for example
        // accounts(parent_id), while supplier and nation are written bare.
        EXPECT_EQ(edges ? road_text(index, *edges) : edges.error().to_json(), c.expected) << c.text;
    }
}

// What a road that cannot be followed suggests: each hop once, and only hops the reference
// can take (none across a fan-out where the metrics mind duplicated rows).
TEST(Road, SuggestsOnlyRoadsThatCanBeTaken) {
    const Project project = roads_project();
    const ProjectIndex index(project);
    struct Case {
        std::string_view base;
        std::string_view text;
        bool fan_out;
        std::string expected;
    };
    // With fan-out allowed, a self-relationship offers both directions: the parent by parent_id,
    // then the children by account_id. With it forbidden, only parent_id remains. Forbidding
    // fan-out leaves a bare accounts hop with one candidate, yet the expected answer is still
    // ambiguous_road listing that one road. A hop that exists but crosses a forbidden fan-out is
    // refused as fan_out_join rather than unknown_road. For a misspelt table with a join column
    // written, the suggestions are narrowed to the hops on that column.
    const Case cases[] = {
        // The parent and the children of a self-relationship, once each.
        {"invoices", "accounts(paid_by)->accounts(parent).name", true,
         R"j({"code":"unknown_road","name":"accounts(paid_by)->accounts(parent).name","from":"accounts","hop":"accounts(parent)","suggestions":["accounts(parent_id)","accounts(account_id)"]})j"},
        {"invoices", "accounts(paid_by)->accounts(parent).name", false,
         R"j({"code":"unknown_road","name":"accounts(paid_by)->accounts(parent).name","from":"accounts","hop":"accounts(parent)","suggestions":["accounts(parent_id)"]})j"},
        {"accounts", "accounts(parent_id)->accounts.name", true,
         R"j({"code":"ambiguous_road","name":"accounts(parent_id)->accounts.name","roads":["accounts(parent_id)->accounts(parent_id).name","accounts(parent_id)->accounts(account_id).name"]})j"},
        {"accounts", "accounts(parent_id)->accounts.name", false,
         R"j({"code":"ambiguous_road","name":"accounts(parent_id)->accounts.name","roads":["accounts(parent_id)->accounts(parent_id).name"]})j"},
        {"accounts", "invoices->accounts.name", false,
         R"j({"code":"fan_out_join","from":"accounts","to":"invoices"})j"},
        // A misspelt table: the hops to the tables near it, narrowed by the join column written.
        {"invoices", "acounts(paid_by).region", false,
         R"j({"code":"unknown_road","name":"acounts(paid_by).region","from":"invoices","hop":"acounts(paid_by)","suggestions":["accounts(paid_by)"]})j"},
        {"invoices", "acounts->accounts(parent_id).name", false,
         R"j({"code":"unknown_road","name":"acounts->accounts(parent_id).name","from":"invoices","hop":"acounts","suggestions":["accounts(billed_to)","accounts(paid_by)"]})j"},
    };
    for (const Case& c : cases) {
        auto road = parse_road(c.text);
        ASSERT_TRUE(road.has_value()) << c.text;
        auto edges = find_road(index, c.base, *road, c.text, c.fan_out);
        EXPECT_EQ(edges ? road_text(index, *edges) : edges.error().to_json(), c.expected) << c.text;
    }
}

// shortest_roads lists only roads of the least hop count. lineitem reaches nation in two hops by
// supplier, so the three-hop road through orders and customer is left out. invoices reaches
// accounts in one hop by both relationships, and both are listed. Asking for the base table
// itself, accounts to accounts, gives no road even though parent_id is one hop away. Tables with
// no connection give none.
TEST(Road, CountsTheShortestRoads) {
    const Project project = roads_project();
    const ProjectIndex index(project);
    struct Case {
        std::string_view base;
        std::string_view to;
        bool fan_out;
        std::vector<std::string> expected;
    };
    // The nation cases cross relationships backward and pass fan_out true. For lineitem, the
    // two-hop road through supplier is shorter than the three-hop one through customer and orders,
    // so only it is listed.
    const Case cases[] = {
        {"lineitem", "nation", false, {"supplier->nation"}},
        {"invoices", "accounts", false, {"accounts(billed_to)", "accounts(paid_by)"}},
        {"accounts", "accounts", false, {}},
        {"lineitem", "invoices", true, {}},
        // Back across the fan-out: both suppliers' and customers' line items reach lineitem.
        {"nation", "orders", true, {"customer->orders"}},
        {"nation", "lineitem", true, {"supplier->lineitem"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> found;
        // Each road is written back with road_text, so the comparison is on text, in the order
        // shortest_roads returns the roads.
        for (const auto& road : shortest_roads(index, c.base, c.to, c.fan_out, 8)) {
            found.push_back(road_text(index, road));
        }
        EXPECT_EQ(found, c.expected) << c.base << " -> " << c.to;
    }
    std::vector<std::string> listed;
    // roads_from lists roads from the base without fan-out, shorter roads first. The one-hop roads
    // orders and supplier come before the two-hop ones, and orders->customer->nation is last.
    for (const auto& road : roads_from(index, "lineitem", false, 4, 64)) {
        listed.push_back(road_text(index, road));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"orders", "supplier", "orders->customer",
                                                "supplier->nation", "orders->customer->nation"}));
    listed.clear();
    // From invoices the self-relationship appears once after each first hop, by parent_id only,
    // since fan-out is off. The children by account_id would multiply rows and are absent, and no
    // longer parent chain is listed.
    for (const auto& road : roads_from(index, "invoices", false, 4, 64)) {
        listed.push_back(road_text(index, road));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"accounts(billed_to)", "accounts(paid_by)",
                                                "accounts(billed_to)->accounts(parent_id)",
                                                "accounts(paid_by)->accounts(parent_id)"}));
}

// find_road_references scans filter text and returns each road it names, with begin and end
// offsets. Text inside single quotes, double quotes or a -- comment is not read. Nor are arrows
// that are not hops: the lambda x->x.a, the JSON operator payload->'a', and a road followed by a
// further .field. A bare column such as region is not a road, while a road inside a function call
// such as lower() is still found.
TEST(Road, FoundInFilterText) {
    const Project project = roads_project();
    const ProjectIndex index(project);
    struct Case {
        std::string_view text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"supplier->nation.n_name = 'FRANCE'", {"supplier->nation.n_name"}},
        {"supplier->nation.n_name <> orders->customer->nation.n_name",
         {"supplier->nation.n_name", "orders->customer->nation.n_name"}},
        {"'supplier->nation.n_name' = x", {}},
        {"\"supplier->nation.n_name\" = x", {}},
        {"x = 1 -- supplier->nation.n_name", {}},
        {"list_filter(xs, x->x.a > 1)", {}},
        {"payload->'a' = 1", {}},
        {"orders->customer.c_custkey.field = 1", {}},
        {"lower(supplier->nation.n_name) = 'x'", {"supplier->nation.n_name"}},
        {"accounts(paid_by).region = 'EU'", {"accounts(paid_by).region"}},
        {"lower(region) = 'x'", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> found;
        for (const RoadReference& ref : find_road_references(index, c.text)) {
            // The offsets form a half-open range: the substring starting at begin, of length end -
            // begin, must equal the road as written. For example, "supplier->nation.n_name" spans
            // 0 to 23 in the first case.
            EXPECT_EQ(c.text.substr(ref.begin, ref.end - ref.begin), written_text(ref.road));
            found.push_back(written_text(ref.road));
        }
        EXPECT_EQ(found, c.expected) << c.text;
    }
}

// Turns a compile result into one comparable string. It gives the SQL on success, the JSON of a
// QueryError, or "not read" for any other alternative the error variant holds.
std::string compiled(const Project& project, std::string_view query, const PlanOptions& options,
                     Dialect dialect = Dialect::DuckDb) {
    auto result = compile_from_json(project, query, dialect, options);
    if (result) return result->sql;
    if (const auto* error = std::get_if<QueryError>(&result.error())) return error->to_json();
    return "not read";
}

// Aliases and output names follow from the road. An aliased join is named by the road's tables and
// columns joined by underscores, so accounts(paid_by)->accounts(parent_id) becomes
// accounts_paid_by_accounts_parent_id. An output column keeps the bare column name unless two
// dimensions share it, in which case it takes the road's prefix, as in supplier_nation_n_name. The
// road the search finds first keeps the table's own name, which is why accounts(billed_to) joins
// as plain "accounts" in the parent_in_eu and order_by cases.
TEST(Road, Compiles) {
    const Project project = roads_project();
    struct Case {
        std::string_view query;
        std::string expected;
    };
    // A metric's filter compiles into FILTER (WHERE ...) on its aggregate. A query filter on a
    // road across a fan-out becomes WHERE EXISTS over a correlated subquery on the relationship's
    // columns. A misspelt column gives unknown_dimension, suggesting the same road with the
    // nearest column. A misspelt hop gives unknown_road from the table where the hop starts,
    // customer for natoin.
    const Case cases[] = {
        // Two roles of one table: the road the search finds keeps the table's name, the other an
        // alias of its own; colliding output names carry the role.
        {R"j({"metrics":["revenue"],"dimensions":["supplier->nation.n_name","orders->customer->nation.n_name"]})j",
         "SELECT\n  \"nation\".\"n_name\" AS \"supplier_nation_n_name\",\n"
         "  \"orders_customer_nation\".\"n_name\" AS \"orders_customer_nation_n_name\",\n"
         "  SUM(\"lineitem\".\"l_price\") AS \"revenue\"\nFROM \"lineitem\"\n"
         "LEFT JOIN \"supplier\" ON \"lineitem\".\"l_suppkey\" = \"supplier\".\"s_suppkey\"\n"
         "LEFT JOIN \"nation\" ON \"supplier\".\"s_nationkey\" = \"nation\".\"n_nationkey\"\n"
         "LEFT JOIN \"orders\" ON \"lineitem\".\"l_orderkey\" = \"orders\".\"o_orderkey\"\n"
         "LEFT JOIN \"customer\" ON \"orders\".\"o_custkey\" = \"customer\".\"c_custkey\"\n"
         "LEFT JOIN \"nation\" AS \"orders_customer_nation\" ON \"customer\".\"c_nationkey\" = "
         "\"orders_customer_nation\".\"n_nationkey\"\nGROUP BY 1, 2\nORDER BY 1, 2"},
        // A self-relationship and the second of two relationships to one table.
        {R"j({"metrics":["billed"],"dimensions":["accounts(paid_by).region","accounts(paid_by)->accounts(parent_id).name"]})j",
         "SELECT\n  \"accounts_paid_by\".\"region\" AS \"region\",\n"
         "  \"accounts_paid_by_accounts_parent_id\".\"name\" AS \"name\",\n"
         "  SUM(\"invoices\".\"amount\") AS \"billed\"\nFROM \"invoices\"\n"
         "LEFT JOIN \"accounts\" AS \"accounts_paid_by\" ON \"invoices\".\"paid_by\" = "
         "\"accounts_paid_by\".\"account_id\"\n"
         "LEFT JOIN \"accounts\" AS \"accounts_paid_by_accounts_parent_id\" ON "
         "\"accounts_paid_by\".\"parent_id\" = "
         "\"accounts_paid_by_accounts_parent_id\".\"account_id\"\n"
         "GROUP BY 1, 2\nORDER BY 1, 2"},
        // Filters name roads too; across a fan-out a filter becomes EXISTS along the road.
        {R"j({"metrics":["billed"],"filters":["accounts(paid_by).region = 'EU'"]})j",
         "SELECT\n  SUM(\"invoices\".\"amount\") AS \"billed\"\nFROM \"invoices\"\n"
         "LEFT JOIN \"accounts\" AS \"accounts_paid_by\" ON \"invoices\".\"paid_by\" = "
         "\"accounts_paid_by\".\"account_id\"\nWHERE \"accounts_paid_by\".\"region\" = 'EU'"},
        {R"j({"metrics":["account_count"],"filters":["invoices(paid_by).amount > 5"]})j",
         "SELECT\n  COUNT(*) AS \"account_count\"\nFROM \"accounts\"\nWHERE EXISTS (SELECT 1 FROM "
         "\"invoices\" AS \"invoices_paid_by\" WHERE \"accounts\".\"account_id\" = "
         "\"invoices_paid_by\".\"paid_by\" AND \"invoices_paid_by\".\"amount\" > 5)"},
        // A named road is refused across a fan-out as a found one is, unless the metrics ignore
        // duplicated rows.
        {R"j({"metrics":["account_count"],"dimensions":["invoices(paid_by).amount"]})j",
         R"j({"code":"fan_out_join","from":"accounts","to":"invoices"})j"},
        // Ambiguity without a road named, in a query generate_sql does not read.
        {R"j({"metrics":["billed"],"dimensions":["accounts.region"],"having":["billed > 1"]})j",
         R"j({"code":"ambiguous_road","name":"accounts.region","roads":["accounts(billed_to).region","accounts(paid_by).region"]})j"},
        {R"j({"metrics":["billed"],"filters":["accounts.region = 'EU'"],"having":["billed > 1"]})j",
         R"j({"code":"ambiguous_road","name":"accounts.region","roads":["accounts(billed_to).region","accounts(paid_by).region"]})j"},
        {R"j({"metrics":["revenue"],"dimensions":["orders->customer->nation.nname"]})j",
         R"j({"code":"unknown_dimension","name":"orders->customer->nation.nname","suggestions":["orders->customer->nation.n_name"]})j"},
        {R"j({"metrics":["revenue"],"dimensions":["orders->customer->natoin.n_name"]})j",
         R"j({"code":"unknown_road","name":"orders->customer->natoin.n_name","from":"customer","hop":"natoin","suggestions":["nation"]})j"},
        {R"j({"metrics":["billed"],"dimensions":["accounts(paid_by)->acounts(parent_id).name"]})j",
         R"j({"code":"unknown_road","name":"accounts(paid_by)->acounts(parent_id).name","from":"accounts","hop":"acounts(parent_id)","suggestions":["accounts(parent_id)"]})j"},
        // A metric's expression and filters name roads: joined as a dimension's, one join per
        // road shared with the dimensions.
        {R"j({"metrics":["paid_in_eu"],"dimensions":["accounts(paid_by).name"]})j",
         "SELECT\n  \"accounts_paid_by\".\"name\" AS \"name\",\n"
         "  SUM(CASE WHEN \"accounts_paid_by\".\"region\" = 'EU' THEN \"invoices\".\"amount\" END) "
         "AS \"paid_in_eu\"\nFROM \"invoices\"\n"
         "LEFT JOIN \"accounts\" AS \"accounts_paid_by\" ON \"invoices\".\"paid_by\" = "
         "\"accounts_paid_by\".\"account_id\"\nGROUP BY 1\nORDER BY 1"},
        {R"j({"metrics":["parent_in_eu"]})j",
         "SELECT\n  SUM(\"invoices\".\"amount\") FILTER (WHERE "
         "\"accounts_billed_to_accounts_parent_id\".\"region\" = 'EU') AS \"parent_in_eu\"\n"
         "FROM \"invoices\"\n"
         "LEFT JOIN \"accounts\" ON \"invoices\".\"billed_to\" = \"accounts\".\"account_id\"\n"
         "LEFT JOIN \"accounts\" AS \"accounts_billed_to_accounts_parent_id\" ON "
         "\"accounts\".\"parent_id\" = \"accounts_billed_to_accounts_parent_id\".\"account_id\""},
        // A bare `table.column` two roads reach is refused in a metric, even where generate_sql
        // answers the query.
        {R"j({"metrics":["regional"]})j",
         R"j({"code":"ambiguous_road","name":"accounts.region","roads":["accounts(billed_to).region","accounts(paid_by).region"]})j"},
        {R"j({"metrics":["with_children"]})j",
         R"j({"code":"fan_out_join","from":"accounts","to":"accounts"})j"},
        // A distinct count along a road ignores duplicated rows as any distinct count does.
        {R"j({"metrics":["parents"],"dimensions":["invoices(paid_by).amount"]})j",
         "SELECT\n  \"invoices_paid_by\".\"amount\" AS \"amount\",\n"
         "  COUNT(DISTINCT \"accounts_parent_id\".\"name\") AS \"parents\"\nFROM \"accounts\"\n"
         "LEFT JOIN \"invoices\" AS \"invoices_paid_by\" ON \"accounts\".\"account_id\" = "
         "\"invoices_paid_by\".\"paid_by\"\n"
         "LEFT JOIN \"accounts\" AS \"accounts_parent_id\" ON \"accounts\".\"parent_id\" = "
         "\"accounts_parent_id\".\"account_id\"\nGROUP BY 1\nORDER BY 1"},
        // order_by names a dimension as the query writes it.
        {R"j({"metrics":["billed"],"dimensions":["accounts(paid_by).region","accounts(billed_to).region"],"order_by":[{"field":"accounts(paid_by).region","desc":true}]})j",
         "SELECT\n  \"accounts_paid_by\".\"region\" AS \"accounts_paid_by_region\",\n"
         "  \"accounts\".\"region\" AS \"accounts_billed_to_region\",\n"
         "  SUM(\"invoices\".\"amount\") AS \"billed\"\nFROM \"invoices\"\n"
         "LEFT JOIN \"accounts\" AS \"accounts_paid_by\" ON \"invoices\".\"paid_by\" = "
         "\"accounts_paid_by\".\"account_id\"\n"
         "LEFT JOIN \"accounts\" ON \"invoices\".\"billed_to\" = \"accounts\".\"account_id\"\n"
         "GROUP BY 1, 2\nORDER BY \"accounts_paid_by_region\" DESC"},
        // A definition naming a column is told that definitions combine metrics.
        {R"j({"metrics":["twice"],"define":{"twice":{"expr":"amount * 2"}}})j",
         R"j({"code":"column_not_metric","name":"amount","table":"invoices","suggestions":["billed","paid_in_eu","parent_in_eu","regional"]})j"},
    };
    // Every case uses PlanOptions::extended() and the helper's default DuckDb dialect, so the
    // expected strings are DuckDb statements.
    for (const Case& c : cases) {
        EXPECT_EQ(compiled(project, c.query, PlanOptions::extended()), c.expected) << c.query;
    }
}

// Where generate_sql answers a question of two equally short roads, compile_query writes the
// same statement, and only queries generate_sql cannot read are refused.
TEST(Road, BothDoorsAgreeOnTheFirstRoadFound) {
    // Each of the three queries must be readable by generate_sql_from_json in every dialect of
    // kAllDialects. Its statement must equal, byte for byte, the one compile_from_json writes with
    // extended options. accounts.region and the bare region both leave the choice between
    // billed_to and paid_by to the search. nation.n_name leaves it between roads of two and three
    // hops.
    const Project project = roads_project();
    for (std::string_view query : {
             R"j({"metrics":["billed"],"dimensions":["accounts.region"]})j",
             R"j({"metrics":["billed"],"dimensions":["region"],"order_by":[{"field":"region"}]})j",
             R"j({"metrics":["revenue"],"dimensions":["nation.n_name"]})j",
         }) {
        for (Dialect dialect : kAllDialects) {
            auto basic = generate_sql_from_json(project, query, dialect);
            ASSERT_TRUE(basic.has_value()) << query;
            EXPECT_EQ(*basic, compiled(project, query, PlanOptions::extended(), dialect)) << query;
        }
    }
    // Reads the chosen road back from the compiled columns. The first column's path is
    // accounts(billed_to), the road the search settles on. Its role is the bare table name,
    // matching the unaliased join in the Compiles cases.
    auto result =
        compile_from_json(project, R"j({"metrics":["billed"],"dimensions":["accounts.region"]})j",
                          Dialect::DuckDb, PlanOptions::extended());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->columns.front().path, "accounts(billed_to)");
    EXPECT_EQ(result->columns.front().role, "accounts");
}

}  // namespace
}  // namespace tarvix::sql
