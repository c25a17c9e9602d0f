// Reading metrics.yml: definitions in order with their members as JSON, and the errors of a file
// that is not one, hostile files included.
#include "core/src/load/definitions_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvix {
namespace {

// On success this returns a fixed sentence instead of an error. Tests comparing against that
// sentence only check that some error happened, not which one.
std::string error_of(const std::string& yaml) {
    auto read = read_definitions(yaml);
    return read ? "read without error" : read.error().message;
}

TEST(ReadDefinitions, KeepsNamesDescriptionsAndMembersInOrder) {
    const std::string yaml =
        "metrics:\n"
        "  zeta:\n"
        "    description: Last by name, first in the file.\n"
        "    expr: revenue / NULLIF(order_count, 0)\n"
        "    fill_nulls_with: 0\n"
        "  alpha:\n"
        "    expr: '1.5 * zeta'\n"
        "    fill_nulls_with: -2.5\n"
        "    window: {n: [1, true, null, \"x\"]}\n";
    auto read = read_definitions(yaml);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->definitions.size(), 2u);
    const ProjectDefinition& zeta = read->definitions[0];
    EXPECT_EQ(zeta.name, "zeta");
    EXPECT_EQ(zeta.description, "Last by name, first in the file.");
    // description is taken out of the members, while expr and fill_nulls_with stay in. The plain 0
    // stays an integer, and -2.5 later becomes a float.
    EXPECT_EQ(zeta.members.dump(),
              R"j({"expr":"revenue / NULLIF(order_count, 0)","fill_nulls_with":0})j");
    EXPECT_EQ(zeta.name_span, (TextSpan{2, 3, 2, 7}));
    const ProjectDefinition& alpha = read->definitions[1];
    EXPECT_FALSE(alpha.description);
    // Quoted scalars stay text, plain ones take their YAML type, nested values come along.
    EXPECT_EQ(alpha.members.dump(),
              R"j({"expr":"1.5 * zeta","fill_nulls_with":-2.5,"window":{"n":[1,true,null,"x"]}})j");
    EXPECT_EQ(alpha.name_span.line, 6u);
    // find returns a pointer into definitions, and nullptr for a name that is absent.
    EXPECT_EQ(read->find("alpha"), &alpha);
    EXPECT_EQ(read->find("beta"), nullptr);
}

TEST(ReadDefinitions, AnEmptyListHasNoDefinitions) {
    // A missing value, an empty map and an explicit null under metrics all give zero definitions.
    // A null definition under a name, as in `a:` with nothing after it, is an error below.
    for (const char* yaml : {"metrics:\n", "metrics: {}\n", "metrics: ~\n"}) {
        auto read = read_definitions(yaml);
        ASSERT_TRUE(read) << yaml << " -> " << read.error().message;
        EXPECT_TRUE(read->definitions.empty()) << yaml;
    }
}

// Duplicate definition names and duplicate fields are refused rather than letting the last one
// win. An integer past 64 bits is refused rather than rounded.
TEST(ReadDefinitions, RefusesWhatIsNoDefinitionsFileAtItsPlace) {
    struct Case {
        std::string yaml;
        std::string error;
    };
    const Case cases[] = {
        // A file without a document is refused as an empty model file is.
        {"", "EOF while parsing a value"},
        {"# only a comment\n", "EOF while parsing a value"},
        {"- a\n", "invalid type: sequence, expected struct Definitions"},
        {"metric:\n  a: {expr: x}\n", "unknown field `metric`, expected `metrics`"},
        {"metrics: [a]\n", "metrics: invalid type: sequence, expected a map at line 1 column 10"},
        {"metrics:\n  a: x\n",
         "metrics.a: invalid type: string \"x\", expected struct Definition at line 2 column 6"},
        {"metrics:\n  a:\n", "metrics.a: invalid type: unit value, expected struct Definition"},
        {"metrics:\n  a: {expr: x, description: [d]}\n",
         "metrics.a.description: invalid type: sequence, expected a string at line 2 column 29"},
        {"metrics:\n  a: {expr: x}\n  a: {expr: y}\n",
         "metrics: definition `a` is written twice at line 3 column 3"},
        {"metrics:\n  a: {expr: x, expr: y}\n",
         "metrics.a: duplicate field `expr` at line 2 column 6"},
        {"metrics:\n  a: {fill_nulls_with: 99999999999999999999999}\n",
         "metrics.a.fill_nulls_with: invalid value: integer `99999999999999999999999`, expected "
         "an integer of 64 bits at line 2 column 24"},
        {"metrics: {}\nmetrics: {}\n", "duplicate field `metrics`"},
    };
    for (const Case& c : cases) {
        const std::string error = error_of(c.yaml);
        // Only the first c.error.size() characters are compared, so any text after the expected
        // message still passes.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.yaml;
    }
}

TEST(ReadDefinitions, HostileFilesFailWithoutExhaustingTheStack) {
    // Nesting past the YAML limit.
    std::string deep = "metrics:\n  a: {expr: x, window: ";
    // There are 200 opening and 200 closing brackets, so the window value nests 200 levels inside
    // one flow map.
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    deep += "}\n";
    EXPECT_NE(error_of(deep), "read without error");

    // Aliases that each nest the one before: shallow as written, deep once replayed.
    std::string nested = "metrics:\n  a0: {expr: x, inner: &a0 [x]}\n";
    // Definitions a1 to a139 each wrap the previous anchor in one more sequence. Every line stays
    // shallow, but resolving a139 nests about 140 levels deep.
    for (int i = 1; i < 140; ++i) {
        nested += "  a" + std::to_string(i) + ": {expr: x, inner: &a" + std::to_string(i) + " [*a" +
                  std::to_string(i - 1) + "]}\n";
    }
    // The second error_of call, in the message, runs only when the expectation fails.
    EXPECT_NE(error_of(nested).find("nests too deeply"), std::string::npos) << error_of(nested);

    // Aliases that each replay the one before ten times: a billion values once replayed.
    std::string laughs =
        "metrics:\n  a:\n    expr: x\n    window:\n      l0: &l0 [x, x, x, x, x]\n";
    // l0 holds 5 scalars, and each of l1 to l12 holds ten aliases of the level before. Replaying
    // the aliases multiplies the count by ten per level.
    for (int i = 1; i < 13; ++i) {
        laughs += "      l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) {
            laughs += std::string(j > 0 ? ", " : "") + "*l" + std::to_string(i - 1);
        }
        laughs += "]\n";
    }
    EXPECT_NE(error_of(laughs), "read without error");
}

TEST(ReadDefinitions, AHugeFileReadsInOnePass) {
    std::string yaml = "metrics:\n";
    for (int i = 0; i < 20000; ++i) {
        yaml += "  d" + std::to_string(i) + ": {description: d, expr: revenue + " +
                std::to_string(i) + "}\n";
    }
    auto read = read_definitions(yaml);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->definitions.size(), 20000u);
    EXPECT_EQ(read->definitions.back().name_span.line, 20001u);
}

}  // namespace
}  // namespace tarvix
