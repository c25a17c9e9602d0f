/*
 * Tests that a position index built from YAML events maps dotted paths, with `#` standing for an
 * item, to spans of line and column. It also checks that a missing path falls back to the deepest
 * key reached and that a place maps back to a path. A last test checks that a text error keeps
 * only the first real position appended and can drop that phrase from its message.
 */
#include "core/src/yaml/positions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix {
namespace {

// Builds the index from the events and from the same text they were read from, and reports the
// reader's message if reading fails.
PositionIndex index_of(std::string_view text) {
    auto events = read_yaml_events(text);
    EXPECT_TRUE(events.has_value()) << events.error().message;
    return PositionIndex::build(*events, text);
}

constexpr std::string_view kText =
    "\xEF\xBB\xBFtable:\n"
    "  name: \"ord\\\"ers\"   # quoted, with an escape\n"
    "  tags: [a, 'b''c']\n"
    "columns:\n"
    "  - name: é\n"
    "    type: |\n"
    "      int64\n"
    "  - {name: x, type: int64}\n";

TEST(PositionIndex, FindsValuesKeysAndItemsByPath) {
    const PositionIndex index = index_of(kText);
    struct Case {
        std::string_view path;
        bool at_key;
        TextSpan expected;
    };
    const std::vector<Case> cases{
        {"table.name", false, {2, 9, 2, 19}},
        {"table.name", true, {2, 3, 2, 7}},
        {"table.tags.#", false, {3, 10, 3, 11}},
        {"columns.#.name", false, {5, 11, 5, 12}},  // one code point, two bytes
        {"columns.#.type", false, {6, 11, 6, 12}},  // a block scalar: its header
        {"table", true, {1, 1, 1, 6}},              // the byte order mark is no column
    };
    for (const Case& c : cases) {
        EXPECT_EQ(index.find(parse_path(c.path), c.at_key), c.expected) << c.path;
        if (!c.at_key) {
            EXPECT_EQ(index.find(c.path, 0), c.expected) << c.path;
        }
    }
    EXPECT_EQ(index.find(parse_path("table.tags.#", 1)), (TextSpan{3, 13, 3, 19}));
    EXPECT_EQ(index.find(parse_path("columns.#.name", 1)), (TextSpan{8, 12, 8, 13}));
}

TEST(PositionIndex, AMissingEntryPointsAtTheDeepestKeyReached) {
    const PositionIndex index = index_of(kText);
    EXPECT_EQ(index.find(parse_path("table.description")), (TextSpan{1, 1, 1, 6}));
    EXPECT_EQ(index.find(parse_path("columns.#.description", 5)), (TextSpan{4, 1, 4, 8}));
    EXPECT_EQ(index.find("columns.#.description", 5), (TextSpan{4, 1, 4, 8}));
    // No first key matches, so the span of the whole document comes back. An empty index gives an
    // empty span.
    EXPECT_EQ(index.find(parse_path("nothing")), (TextSpan{1, 1, 8, 26}));
    EXPECT_EQ(PositionIndex{}.find(parse_path("table")), TextSpan{});
}

TEST(PositionIndex, PathAtNamesTheDeepestEntryHoldingAPlace) {
    const PositionIndex index = index_of(kText);
    const auto path = index.path_at(8, 12);
    ASSERT_EQ(path.size(), 3u);
    EXPECT_EQ(path[0].key, "columns");
    EXPECT_TRUE(path[1].is_index);
    EXPECT_EQ(path[1].index, 1u);
    EXPECT_EQ(path[2].key, "name");
    EXPECT_TRUE(index.path_at(40, 1).empty());
}

// The first position appended is the error's place, and only its phrase leaves the message;
// the origin adds nothing, and text that merely reads like a place is never taken for one.
TEST(TextError, KeepsTheFirstPlaceAppended) {
    TextError error("unknown field `f at line 9 column 9`");
    error.add_position({0, 0});
    EXPECT_FALSE(error.place);
    error.add_position({13, 4});
    error.message += ", while parsing a block mapping";
    error.add_position({0, 2});
    EXPECT_EQ(error.message,
              "unknown field `f at line 9 column 9` at line 14 column 5, while parsing a block "
              "mapping at line 1 column 3");
    ASSERT_TRUE(error.place);
    EXPECT_EQ(error.place->line, 14u);
    EXPECT_EQ(error.place->column, 5u);
    EXPECT_EQ(error.message_without_place(),
              "unknown field `f at line 9 column 9`, while parsing a block mapping at line 1 "
              "column 3");
    EXPECT_EQ(TextError("EOF while parsing a value").message_without_place(),
              "EOF while parsing a value");
}

}  // namespace
}  // namespace tarvix
