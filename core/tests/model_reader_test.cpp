#include "core/src/load/model_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvix {
namespace {

// Three lines that make a valid model on their own; cases append to them from line 4.
constexpr std::string_view kHead =
    "version: 1\n"
    "source: {format: csv}\n"
    "table: {name: t}\n";

// On failure, records a test failure carrying the YAML and the error message, then returns a
// default Model so the caller's own checks still run and fail.
Model model_or_fail(const std::string& yaml) {
    auto model = read_model(yaml);
    EXPECT_TRUE(model) << yaml << "\n-> " << model.error().message;
    return model ? *model : Model{};
}

// Turns both outcomes into one string, so error cases compare the message directly and an
// unexpected success shows up as a mismatch.
std::string model_error(const std::string& yaml) {
    auto model = read_model(yaml);
    return model ? "read without error" : model.error().message;
}

std::string manifest_error(const std::string& yaml) {
    auto manifest = read_manifest(yaml);
    return manifest ? "read without error" : manifest.error().message;
}

TEST(ReadModel, MinimalModelTakesDefaults) {
    const Model model = model_or_fail(std::string(kHead));
    EXPECT_EQ(model.version, 1u);
    EXPECT_EQ(model.source.format, SourceFormat::Csv);
    EXPECT_FALSE(model.source.location);
    EXPECT_EQ(model.table.name, "t");
    // Status defaults to experimental when the table gives none.
    EXPECT_EQ(model.table.status, Status::Experimental);
    EXPECT_FALSE(model.table.description);
    EXPECT_FALSE(model.table.deprecation);
    EXPECT_TRUE(model.table.tags.empty());
    EXPECT_TRUE(model.columns.empty());
    EXPECT_TRUE(model.metrics.empty());
    EXPECT_TRUE(model.relationships.empty());
    EXPECT_TRUE(model.views.empty());
    EXPECT_FALSE(model.context);
}

TEST(ReadModel, ReadsEveryRecordAndField) {
    // A version of 0 is accepted; the field only has to fit an unsigned 32-bit integer.
    const Model model = model_or_fail(R"(version: 0
source:
  format: postgres
  location: s3://bucket/orders
  connection: warehouse
  schema: sales
  relation: orders_v2
table:
  name: orders
  description: One row per order
  grain: "one order line item"
  owner: data-team
  status: deprecated
  deprecation: {note: use orders_v3, replaced_by: orders_v3}
  tags: [core, finance]
columns:
  - name: order_id
    type: int64
    primary_key: true
    classification: pii
    synonyms: [id]
  - name: created_at
    type: timestamp
    time_dimension: True
    deprecated:
      note: gone soon
    description: ''
metrics:
  - name: revenue
    expr: SUM(amount)
    description: Total
    context: Net of refunds
    example_queries: [How much did we sell?]
    filters: ["status = 'paid'"]
    time_dimension: created_at
    valid_grains: [day, month]
    deprecated: {note: n}
relationships:
  - to: customers
    type: many_to_one
    on: customer_id
  - to: items
    type: one_to_many
    columns: {local: id, remote: order_id}
views:
  - name: paid
    description: Paid orders
    sql: |
      SELECT * FROM orders
context: Agents beware
)");
    EXPECT_EQ(model.version, 0u);
    EXPECT_EQ(model.source.format, SourceFormat::Postgres);
    EXPECT_EQ(model.source.location, "s3://bucket/orders");
    EXPECT_EQ(model.source.connection, "warehouse");
    EXPECT_EQ(model.source.schema, "sales");
    EXPECT_EQ(model.source.relation, "orders_v2");
    EXPECT_EQ(model.table.description, "One row per order");
    EXPECT_EQ(model.table.grain, "one order line item");
    EXPECT_EQ(model.table.owner, "data-team");
    EXPECT_EQ(model.table.status, Status::Deprecated);
    ASSERT_TRUE(model.table.deprecation);
    EXPECT_EQ(model.table.deprecation->note, "use orders_v3");
    EXPECT_EQ(model.table.deprecation->replaced_by, "orders_v3");
    EXPECT_EQ(model.table.tags, (std::vector<std::string>{"core", "finance"}));

    ASSERT_EQ(model.columns.size(), 2u);
    EXPECT_EQ(model.columns[0].type, "int64");
    EXPECT_TRUE(model.columns[0].primary_key);
    EXPECT_FALSE(model.columns[0].time_dimension);
    EXPECT_EQ(model.columns[0].classification, Classification::Pii);
    EXPECT_EQ(model.columns[0].synonyms, std::vector<std::string>{"id"});
    EXPECT_EQ(model.columns[1].classification, Classification::Internal);
    EXPECT_FALSE(model.columns[1].primary_key);
    // `True` with a capital is read as a boolean, while `yes`, `1` and `~` are rejected in the
    // error cases.
    EXPECT_TRUE(model.columns[1].time_dimension);
    ASSERT_TRUE(model.columns[1].deprecated);
    EXPECT_EQ(model.columns[1].deprecated->note, "gone soon");
    // A deprecation given only a note leaves replaced_by absent.
    EXPECT_FALSE(model.columns[1].deprecated->replaced_by);
    // A quoted empty string is present, unlike a left-empty value.
    EXPECT_EQ(model.columns[1].description, "");

    ASSERT_EQ(model.metrics.size(), 1u);
    const Metric& metric = model.metrics[0];
    EXPECT_EQ(metric.expr, "SUM(amount)");
    EXPECT_EQ(metric.context, "Net of refunds");
    EXPECT_EQ(metric.example_queries, std::vector<std::string>{"How much did we sell?"});
    EXPECT_EQ(metric.filters, std::vector<std::string>{"status = 'paid'"});
    EXPECT_EQ(metric.time_dimension, "created_at");
    EXPECT_EQ(metric.valid_grains, (std::vector<TimeGrain>{TimeGrain::Day, TimeGrain::Month}));
    ASSERT_TRUE(metric.deprecated);

    ASSERT_EQ(model.relationships.size(), 2u);
    EXPECT_EQ(model.relationships[0].type, Cardinality::ManyToOne);
    EXPECT_EQ(model.relationships[0].on, "customer_id");
    EXPECT_FALSE(model.relationships[0].columns);
    EXPECT_EQ(model.relationships[1].type, Cardinality::OneToMany);
    ASSERT_TRUE(model.relationships[1].columns);
    EXPECT_EQ(model.relationships[1].columns->local, "id");
    EXPECT_EQ(model.relationships[1].columns->remote, "order_id");

    ASSERT_EQ(model.views.size(), 1u);
    // The literal block keeps its final line break.
    EXPECT_EQ(model.views[0].sql, "SELECT * FROM orders\n");
    EXPECT_EQ(model.context, "Agents beware");
}

TEST(ReadModel, TakesAnyScalarAsWrittenForText) {
    struct Case {
        std::string_view value;
        std::string expected;
    };
    // A required text field takes any scalar as written, so numbers, booleans and even `~` stay
    // text. A quoted empty string is empty, an escaped NUL stays inside the string, and a tag
    // before the value is dropped, whether `!!str` or unknown. Optional fields treat the null
    // forms as absent instead, as the next test shows.
    const Case cases[] = {
        {"2024", "2024"}, {"1.50", "1.50"},
        {"0x1F", "0x1F"}, {"true", "true"},
        {"yes", "yes"},   {"~", "~"},
        {"''", ""},       {"\"a\\0b\"", std::string("a\0b", 3)},
        {"!!str 7", "7"}, {"!custom text", "text"},
    };
    for (const Case& c : cases) {
        const Model model = model_or_fail(
            "version: 1\nsource: {format: csv}\ntable: {name: " + std::string(c.value) + "}\n");
        EXPECT_EQ(model.table.name, c.expected) << c.value;
    }
}

TEST(ReadModel, TellsLeftEmptyFromNull) {
    // Optional fields read `~`, `null`, `Null`, `NULL` and an empty value alike as absent. Lists
    // read an empty value as empty, but the error cases reject `~` for a list. A required record
    // read from an empty value reports its missing fields, while `~` there is a type error.
    const Model model = model_or_fail(R"(version: 1
source: {format: csv}
table:
  name: t
  deprecation:
  description: ~
  owner: null
  grain: Null
  tags:
columns:
relationships: []
metrics:
  - name: m
    expr: e
    deprecated: NULL
    filters:
context:
)");
    EXPECT_FALSE(model.table.deprecation);
    EXPECT_FALSE(model.table.description);
    EXPECT_FALSE(model.table.owner);
    EXPECT_FALSE(model.table.grain);
    EXPECT_TRUE(model.table.tags.empty());
    EXPECT_TRUE(model.columns.empty());
    ASSERT_EQ(model.metrics.size(), 1u);
    EXPECT_FALSE(model.metrics[0].deprecated);
    EXPECT_TRUE(model.metrics[0].filters.empty());
    EXPECT_FALSE(model.context);

    // Quoted nulls are text.
    const Model quoted = model_or_fail(std::string(kHead) + "context: '~'\n");
    EXPECT_EQ(quoted.context, "~");
}

TEST(ReadModel, ReadsIntegersInEveryCoreForm) {
    struct Case {
        std::string_view value;
        std::uint32_t expected;
    };
    // A plus sign, negative zero, `0o` octal and `0x` hex are all read: `0o17` is 1×8+7 = 15 and
    // `0x1f` is 1×16+15 = 31. 4294967295 is the largest unsigned 32-bit value; one more is
    // rejected in the error cases.
    const Case cases[] = {
        {"0", 0}, {"+7", 7}, {"-0", 0}, {"0o17", 15}, {"0x1f", 31}, {"4294967295", 4294967295u},
    };
    for (const Case& c : cases) {
        const Model model = model_or_fail("version: " + std::string(c.value) +
                                          "\nsource: {format: csv}\ntable: {name: t}\n");
        EXPECT_EQ(model.version, c.expected) << c.value;
    }
}

TEST(ReadModel, NamesEnumerationVariantsByTag) {
    // A tag names the variant: `!week ` with nothing after it and `!year ~` both give a unit
    // variant, and an untagged `quarter` is read by name as usual.
    const Model model =
        model_or_fail(std::string(kHead) +
                      "metrics: [{name: m, expr: e, valid_grains: [!week , !year ~, quarter]}]\n");
    ASSERT_EQ(model.metrics.size(), 1u);
    EXPECT_EQ(model.metrics[0].valid_grains,
              (std::vector<TimeGrain>{TimeGrain::Week, TimeGrain::Year, TimeGrain::Quarter}));
    // A tagged unit variant must carry no content, so `!week day` fails on the string; column 45
    // is the `!` of the tag, not the `day`.
    EXPECT_EQ(model_error(std::string(kHead) + "metrics: [{name: m, expr: e, valid_grains: [!week "
                                               "day]}]\n"),
              "metrics[0].valid_grains[0]: invalid type: string \"day\", expected unit at line 4 "
              "column 45");
}

TEST(ReadModel, FollowsAliasesAndAnchors) {
    // Anchors may sit on values, on a key (`&k name`) and on a root key (`&c context`). Aliases
    // may stand for a whole list element, for a value of another type (`*v` from the integer 1
    // becomes the text `1`), or for a key (`*k` used as the field name).
    const Model model = model_or_fail(R"(version: &v 1
source: {format: csv}
table: {name: &n orders, tags: &tags [a, b]}
columns:
  - &col {name: id, type: int64, synonyms: *tags}
  - *col
  - {name: *n, type: *v}
  - {&k name: x, type: y}
  - {*k : z, type: y}
&c context: *n
)");
    ASSERT_EQ(model.columns.size(), 5u);
    EXPECT_EQ(model.columns[0].synonyms, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(model.columns[1].name, "id");
    EXPECT_EQ(model.columns[1].synonyms, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(model.columns[2].name, "orders");
    EXPECT_EQ(model.columns[2].type, "1");
    EXPECT_EQ(model.columns[4].name, "z");
    EXPECT_EQ(model.context, "orders");
}

TEST(ReadModel, ReportsErrorsWithPathAndPosition) {
    struct Case {
        std::string_view name;
        std::string yaml;
        std::string expected;
    };
    const std::string head(kHead);
    // An empty value for a record reads as an empty mapping, so the missing field is reported just
    // after the colon, while `~` is a type error at the `~`. Booleans accept only boolean scalars.
    // Out-of-range integers keep their exact digits in the message even beyond 64 bits, as
    // `18446744073709551616` shows, and floats or quoted numbers are type errors, never converted.
    // Variant names are case-sensitive, and a map or sequence where a variant is expected asks for
    // a tag instead.
    const Case cases[] = {
        {"missing field in a list element",
         head + "columns:\n  - name: a\n    type: int\n  - name: b\n    description: x\n",
         "columns[1]: missing field `type` at line 7 column 5"},
        {"only the first missing field", head + "columns:\n  - description: x\n",
         "columns[0]: missing field `name` at line 5 column 5"},
        {"missing root field at line 1 column 1", "version: 1\nsource: {format: csv}\n",
         "missing field `table`"},
        {"missing root field after a comment", "# model\nversion: 1\n",
         "missing field `source` at line 2 column 1"},
        {"missing field in a flow mapping",
         "version: 1\nsource: {format: csv}\ntable: {owner: x}\n",
         "table: missing field `name` at line 3 column 8"},
        {"left-empty record", "version: 1\nsource:\ntable: {name: t}\n",
         "source: missing field `format` at line 2 column 8"},
        {"null record", "version: 1\nsource: ~\ntable: {name: t}\n",
         "source: invalid type: unit value, expected struct Source at line 2 column 9"},
        {"null list", head + "columns: ~\n",
         "columns: invalid type: unit value, expected a sequence at line 4 column 10"},
        {"null word list", head + "columns: null\n",
         "columns: invalid type: unit value, expected a sequence at line 4 column 10"},
        {"scalar list", head + "metrics: revenue\n",
         "metrics: invalid type: string \"revenue\", expected a sequence at line 4 column 10"},
        {"map for a list", head + "views: {name: v}\n",
         "views: invalid type: map, expected a sequence at line 4 column 8"},
        {"unknown field", "version: 1\nsource: {format: csv}\ntable:\n  Name: x\n",
         "table: unknown field `Name`, expected one of `name`, `description`, `grain`, `owner`, "
         "`status`, `deprecation`, `tags` at line 4 column 3"},
        {"unknown field of two keys",
         head +
             "relationships:\n  - to: c\n    type: one_to_one\n    columns: {local: a, side: b}\n",
         "relationships[0].columns: unknown field `side`, expected `local` or `remote` at line 7 "
         "column 25"},
        {"unknown root field", head + "colums: []\n",
         "unknown field `colums`, expected one of `version`, `source`, `table`, `columns`, "
         "`metrics`, `relationships`, `views`, `context` at line 4 column 1"},
        {"duplicate field points at the mapping", head + "columns:\n  - name: a\n    name: b\n",
         "columns[0]: duplicate field `name` at line 5 column 5"},
        {"duplicate before its bad value", head + "columns:\n  - name: a\n    name: [x]\n",
         "columns[0]: duplicate field `name` at line 5 column 5"},
        {"duplicate root field", "version: 1\nversion: 2\n", "duplicate field `version`"},
        {"unknown variant", head + "relationships:\n  - to: c\n    type: one-to-many\n",
         "relationships[0].type: unknown variant `one-to-many`, expected one of `one_to_one`, "
         "`one_to_many`, `many_to_one`, `many_to_many` at line 6 column 11"},
        {"variant case matters",
         "version: 1\nsource: {format: csv}\ntable: {name: t, status: Deprecated}\n",
         "table.status: unknown variant `Deprecated`, expected one of `certified`, `experimental`, "
         "`deprecated` at line 3 column 26"},
        {"variant from a map", "version: 1\nsource: {format: {csv: 1}}\ntable: {name: t}\n",
         "source.format: invalid type: map, expected a YAML tag starting with '!' at line 2 "
         "column 18"},
        {"variant from a sequence", "version: 1\nsource: {format: [csv]}\ntable: {name: t}\n",
         "source.format: invalid type: sequence, expected a YAML tag starting with '!' at line 2 "
         "column 18"},
        {"grain in a list", head + "metrics:\n  - {name: m, expr: e, valid_grains: [day, Week]}\n",
         "metrics[0].valid_grains[1]: unknown variant `Week`, expected one of `hour`, `day`, "
         "`week`, `month`, `quarter`, `year` at line 5 column 44"},
        {"yes is not a boolean", head + "columns:\n  - {name: a, type: b, primary_key: yes}\n",
         "columns[0].primary_key: invalid type: string \"yes\", expected a boolean at line 5 "
         "column 37"},
        {"integer is not a boolean", head + "columns:\n  - {name: a, type: b, time_dimension: 1}\n",
         "columns[0].time_dimension: invalid type: integer `1`, expected a boolean at line 5 "
         "column 40"},
        {"null is not a boolean", head + "columns:\n  - {name: a, type: b, primary_key: ~}\n",
         "columns[0].primary_key: invalid type: unit value, expected a boolean at line 5 "
         "column 37"},
        {"map for a string", head + "views:\n  - {name: v, sql: {a: b}}\n",
         "views[0].sql: invalid type: map, expected a string at line 5 column 20"},
        {"sequence for a string", head + "context: [a]\n",
         "context: invalid type: sequence, expected a string at line 4 column 10"},
        {"negative version", "version: -1\n",
         "version: invalid value: integer `-1`, expected u32 at line 1 column 10"},
        {"version past u32", "version: 4294967296\n",
         "version: invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"version past u64", "version: 18446744073709551616\n",
         "version: invalid value: integer `18446744073709551616`, expected u32 at line 1 column "
         "10"},
        {"version below i64", "version: -9223372036854775809\n",
         "version: invalid value: integer `-9223372036854775809`, expected u32 at line 1 column "
         "10"},
        {"float version", "version: 1.0\n",
         "version: invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
        {"quoted version", "version: '1'\n",
         "version: invalid type: string \"1\", expected u32 at line 1 column 10"},
        {"boolean version", "version: true\n",
         "version: invalid type: boolean `true`, expected u32 at line 1 column 10"},
        {"left-empty version", "version:\nsource: {format: csv}\n",
         "version: invalid type: unit value, expected u32 at line 1 column 9"},
        {"root is a sequence", "- a\n", "invalid type: sequence, expected struct Model"},
        {"root is a scalar", "\n\nhello\n",
         "invalid type: string \"hello\", expected struct Model at line 3 column 1"},
        {"root is an integer", "5", "invalid type: integer `5`, expected struct Model"},
        {"complex key", head + "? [a]\n: b\n",
         "invalid type: sequence, expected field identifier at line 4 column 3"},
        {"record from a quoted empty string",
         head + "columns: [{name: a, type: b, deprecated: ''}]\n",
         "columns[0].deprecated: invalid type: string \"\", expected struct Deprecation at line 4 "
         "column 42"},
        {"alias to a wrong node points at the alias",
         "version: 1\nsource: {format: csv}\ntable: {name: t, tags: &t [a]}\ncolumns: [*t]\n",
         "columns[0]: invalid type: sequence, expected struct Column at line 4 column 11"},
        {"alias key of a wrong kind", head + "columns: [{name: &n [a], type: b}]\n",
         "columns[0].name: invalid type: sequence, expected a string at line 4 column 18"},
        {"non-scalar alias as key",
         "version: 1\nsource: &s {format: csv}\ntable: {name: t}\n*s : 1\n",
         "invalid type: map, expected field identifier at line 4 column 1"},
        {"NUL kept in an unknown key", head + "\"a\\0b\": 1\n",
         std::string("unknown field `a") + '\0' +
             "b`, expected one of `version`, `source`, `table`, `columns`, `metrics`, "
             "`relationships`, `views`, `context` at line 4 column 1"},
    };
    // An alias to a node of the wrong kind is reported at the alias (`columns: [*t]` gives column
    // 11, the `*`); a key that is a sequence or a map, written out or reached through an alias,
    // cannot name a field; and a NUL in an unknown key appears unchanged in the message.
    for (const Case& c : cases) {
        EXPECT_EQ(model_error(c.yaml), c.expected) << c.name;
    }
}

TEST(ReadModel, RejectsBeforeReadingRecordsWhenTheTextIsBad) {
    struct Case {
        std::string_view name;
        std::string yaml;
        std::string expected;
    };
    // Empty and comment-only texts both fail as having no value, and a second document after `---`
    // is refused even though each document alone is a valid model.
    const Case cases[] = {
        {"empty file", "", "EOF while parsing a value"},
        {"comments only", "# nothing here\n# at all\n", "EOF while parsing a value"},
        {"two documents", std::string(kHead) + "---\n" + std::string(kHead),
         "deserializing from YAML containing more than one document is not supported"},
        // The record error on line 1 loses to the syntax error further down.
        {"syntax error after a record error", "version: -1\nsource: {format: csv\n",
         "did not find expected ',' or '}' at line 3 column 1, while parsing a flow mapping at "
         "line 2 column 9"},
        {"syntax error inside a block mapping", "version: 1\nsource:\n  format: csv\n bad: x\n",
         "did not find expected key at line 4 column 2, while parsing a block mapping"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(model_error(c.yaml), c.expected) << c.name;
    }
}

TEST(ReadModel, StopsHostileInputsWithAClearError) {
    // Billion laughs at the root: the first key is already unknown.
    std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // Nine levels of nine aliases each would expand to 9^9 = 387,420,489 copies of `lol`, yet
    // reading ends at the unknown first key before any of it is used.
    for (char level = 'b'; level <= 'i'; ++level) {
        laughs += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 9; ++i) laughs += std::string(i ? ", " : "") + "*" + char(level - 1);
        laughs += "]\n";
    }
    EXPECT_TRUE(model_error(laughs).starts_with("unknown field `a`")) << model_error(laughs);

    // The same bomb in legal places stops at the first value that does not fit.
    std::string nested = std::string(kHead) + "views: &a [{name: v, sql: s}]\n";
    // Each level is another root `columns` key. The first one already fails on its first element
    // `*a`, which is the views list, a sequence where a Column is wanted, at column 14 of its
    // line; neither the expansion nor the repeated key is reached.
    for (char level = 'b'; level <= 'i'; ++level) {
        nested += std::string("columns: &") + level + " [";
        for (int i = 0; i < 9; ++i) nested += std::string(i ? ", " : "") + "*" + char(level - 1);
        nested += "]\n";
    }
    EXPECT_EQ(model_error(nested),
              "columns[0]: invalid type: sequence, expected struct Column at line 5 column 14");

    // Values that all fit, replayed quadratically: 100k synonyms in each of 100 columns.
    std::string wide = "version: 1\nsource: {format: csv}\ntable: {name: t, tags: &s [x";
    for (int i = 1; i < 100'000; ++i) wide += ", x";
    wide += "]}\ncolumns:\n";
    for (int i = 0; i < 100; ++i) wide += "  - {name: c, type: t, synonyms: *s}\n";
    EXPECT_EQ(model_error(wide),
              "columns[19].synonyms: aliases expand to more than 2000000 events or 32 MiB of text "
              "at line 24 column 34");

    // Deep nesting in a value ends at the depth limit before any record is read.
    std::string deep = std::string(kHead) + "context: " + std::string(100'000, '[');
    EXPECT_EQ(model_error(deep), "nesting exceeds the depth limit of 128 at line 4 column 137");

    // A megabytes-long scalar is just text.
    const std::string big(4u << 20, 'y');
    const Model model = model_or_fail(std::string(kHead) + "context: " + big + "\n");
    EXPECT_EQ(model.context, big);
}

TEST(ReadManifest, ReadsRecordsAndConnections) {
    // `models` holds path patterns kept as written, globs included, and `connections` is a map
    // keyed by connection name.
    auto manifest = read_manifest(R"(tarvix: 1
project:
  name: shop
  description: The shop
models:
  - models/*.yml
  - other/orders.yml
connections:
  warehouse: {kind: postgres, host: db.local, port: 5432, database: shop, dsn_env: SHOP_DSN}
  lake:
    kind: duckdb
  warehouse:
    kind: snowflake
    port: 0x10
)");
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->tarvix, 1u);
    EXPECT_EQ(manifest->project.name, "shop");
    EXPECT_EQ(manifest->project.description, "The shop");
    EXPECT_FALSE(manifest->project.owner);
    EXPECT_EQ(manifest->models, (std::vector<std::string>{"models/*.yml", "other/orders.yml"}));
    // Two `warehouse` keys count once: a repeated record field is an error, but a repeated
    // connection name is accepted.
    ASSERT_EQ(manifest->connections.size(), 2u);
    // Ordered by name; the later `warehouse` replaced the earlier one entirely.
    EXPECT_EQ(manifest->connections.begin()->first, "lake");
    const Connection& warehouse = manifest->connections.at("warehouse");
    EXPECT_EQ(warehouse.kind, ConnectionKind::Snowflake);
    // `0x10` reads as 16, so hex works for the 16-bit port as it does for versions.
    EXPECT_EQ(warehouse.port, 16);
    EXPECT_FALSE(warehouse.host);
    EXPECT_FALSE(warehouse.dsn_env);
    // A connection without a port leaves it absent, not zero.
    EXPECT_FALSE(manifest->connections.at("lake").port);
}

TEST(ReadManifest, EmptyModelsAndConnections) {
    // An empty list, an empty value and an empty map all give empty models and connections; `~`
    // for connections is rejected in the error cases.
    for (std::string_view yaml : {"tarvix: 1\nproject: {name: p}\nmodels: []\n",
                                  "tarvix: 1\nproject: {name: p}\nmodels:\nconnections:\n",
                                  "tarvix: 1\nproject: {name: p}\nmodels: []\nconnections: {}\n"}) {
        auto manifest = read_manifest(yaml);
        ASSERT_TRUE(manifest) << yaml << ": " << manifest.error().message;
        EXPECT_TRUE(manifest->models.empty()) << yaml;
        EXPECT_TRUE(manifest->connections.empty()) << yaml;
    }
}

// The rules match read_model's: root-level faults carry no position, unknown fields list every
// accepted name, and a null where a map is expected is a type error.
TEST(ReadManifest, ReportsErrorsWithPathAndPosition) {
    struct Case {
        std::string_view name;
        std::string yaml;
        std::string expected;
    };
    const std::string head = "tarvix: 1\nproject: {name: p}\nmodels: []\n";
    // Port is an unsigned 16-bit field: 70000 and -1 are out of range, and `'5432'` is a type
    // error. Hex beyond 64 bits is reported in decimal: `0x1ffffffffffffffff` is 2^65 − 1 =
    // 36893488147419103231.
    const Case cases[] = {
        {"missing tarvix", "project: {name: p}\nmodels: []\n", "missing field `tarvix`"},
        {"missing models", "tarvix: 1\nproject: {name: p}\n", "missing field `models`"},
        {"missing project name", "tarvix: 1\nproject:\nmodels: []\n",
         "project: missing field `name` at line 2 column 9"},
        {"port past u16", head + "connections:\n  w:\n    kind: postgres\n    port: 70000\n",
         "connections.w.port: invalid value: integer `70000`, expected u16 at line 7 column 11"},
        {"negative port", head + "connections: {w: {kind: mysql, port: -1}}\n",
         "connections.w.port: invalid value: integer `-1`, expected u16 at line 4 column 38"},
        {"text port", head + "connections: {w: {kind: mysql, port: '5432'}}\n",
         "connections.w.port: invalid type: string \"5432\", expected u16 at line 4 column 38"},
        {"unknown connection kind", head + "connections: {w: {kind: oracle}}\n",
         "connections.w.kind: unknown variant `oracle`, expected one of `postgres`, `mysql`, "
         "`snowflake`, `bigquery`, `databricks`, `sqlserver`, `duckdb` at line 4 column 25"},
        {"unknown connection field", head + "connections: {w: {kind: mysql, user: x}}\n",
         "connections.w: unknown field `user`, expected one of `kind`, `dsn_env`, `host`, `port`, "
         "`database` at line 4 column 32"},
        {"connection missing kind", head + "connections:\n  w: {host: h}\n",
         "connections.w: missing field `kind` at line 5 column 6"},
        {"connections as a list", head + "connections: [a]\n",
         "connections: invalid type: sequence, expected a map at line 4 column 14"},
        {"connections null", head + "connections: ~\n",
         "connections: invalid type: unit value, expected a map at line 4 column 14"},
        {"connection name not a scalar", head + "connections: {[a]: {kind: mysql}}\n",
         "connections: invalid type: sequence, expected a string at line 4 column 15"},
        {"tarvix past u32", "tarvix: 99999999999\n",
         "tarvix: invalid value: integer `99999999999`, expected u32 at line 1 column 9"},
        {"port past u64", head + "connections: {w: {kind: mysql, port: 0x1ffffffffffffffff}}\n",
         "connections.w.port: invalid value: integer `36893488147419103231`, expected u16 at "
         "line 4 column 38"},
        {"unknown project field", "tarvix: 1\nproject: {name: p, team: x}\n",
         "project: unknown field `team`, expected one of `name`, `description`, `owner` at line 2 "
         "column 20"},
        {"model pattern not text", "tarvix: 1\nproject: {name: p}\nmodels: [{a: b}]\n",
         "models[0]: invalid type: map, expected a string at line 3 column 10"},
        {"unknown manifest field", head + "model: []\n",
         "unknown field `model`, expected one of `tarvix`, `project`, `models`, `connections` at "
         "line 4 column 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manifest_error(c.yaml), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tarvix
