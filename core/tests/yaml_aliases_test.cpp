/*
 * Tests that YamlCursor replays an anchored node wherever an alias names it, reports where a
 * replayed node sits, and stops an alias expansion that grows past its budget. The walk helper
 * reads a document with read_yaml_events and pulls nodes from a cursor until the root collection
 * closes. It flattens what it sees into scalar texts and parentheses, so each case compares one
 * string.
 */
#include "core/src/yaml/yaml_aliases.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/src/yaml/yaml_events.hpp"

namespace tarvix {
namespace {

// Collects the texts of the scalars a cursor walks, aliases replayed.
std::string walk(std::string_view yaml) {
    // A read failure returns before any cursor exists, so the result starts with "error: " and
    // holds no walked nodes.
    auto events = read_yaml_events(yaml);
    if (!events) return "error: " + events.error().message;
    YamlCursor cursor(*events);
    std::string seen;
    std::size_t depth = 0;
    // The loop runs at least once, so a root scalar, which leaves depth at 0, is read on its own.
    // For a collection, the loop stops when depth comes back to 0 at the matching end event.
    do {
        auto node = cursor.next();
        // A cursor error keeps the text seen before it, which is why the budget tests match the
        // error with ends_with.
        if (!node) return seen + "error: " + node.error().message;
        switch (node->event->kind) {
            case YamlEventKind::Scalar:
                seen += node->event->text;
                seen += ' ';
                break;
            case YamlEventKind::SequenceStart:
            case YamlEventKind::MappingStart:
                ++depth;
                seen += "( ";
                break;
            case YamlEventKind::SequenceEnd:
            case YamlEventKind::MappingEnd:
                --depth;
                seen += ") ";
                break;
            // Any alias event that reaches the walk was passed through rather than replayed, so
            // the walk returns a fixed text that fails every comparison.
            case YamlEventKind::Alias: return "alias escaped the cursor";
        }
    } while (depth > 0);
    return seen;
}

TEST(YamlCursor, ReplaysAnchoredNodesInPlace) {
    struct Case {
        std::string_view yaml;
        std::string expected;
    };
    const Case cases[] = {
        {"[&a x, *a, *a]", "( x x x ) "},
        {"[&s [1, 2], *s, [*s]]", "( ( 1 2 ) ( 1 2 ) ( ( 1 2 ) ) ) "},
        {"{&k a: &v b, *v : *k}", "( a b b a ) "},
        // A redefined anchor: each alias takes the definition before it.
        {"[&a 1, *a, &a 2, *a]", "( 1 1 2 2 ) "},
    };
    // Tracing the first case: the sequence start adds "( ", x adds "x ", each *a replays x as
    // another "x ", and the end adds ") ".
    for (const Case& c : cases) {
        EXPECT_EQ(walk(c.yaml), c.expected) << c.yaml;
    }
}

TEST(YamlCursor, PlacesAReplayedNodeAtItsAlias) {
    auto events = read_yaml_events("a: &x [1]\nb: *x\n");
    ASSERT_TRUE(events) << events.error().message;
    YamlCursor cursor(*events);
    // The six events before the alias are the mapping start, key a, the anchored sequence start,
    // 1, its end and key b. The seventh is the alias *x.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(cursor.next());  // {, a, [, 1, ], b
    auto replayed = cursor.next();
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->event->kind, YamlEventKind::SequenceStart);
    // Marks count from zero: *x is on the second line at column 3, after the three bytes of "b: ".
    EXPECT_EQ(replayed->mark.line, 1u);
    EXPECT_EQ(replayed->mark.column, 3u);
    auto inner = cursor.next();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->mark.line, 0u);  // content keeps the anchor's place
}

TEST(YamlCursor, StopsAnExpansionPastItsBudget) {
    // Each level multiplies by ten: 10^8 scalars if replayed in full.
    std::string bomb = "- &a [x, x, x, x, x, x, x, x, x, x]\n";
    // Levels b through h each hold ten aliases to the level before, adding seven factors of ten to
    // the ten scalars of level a.
    for (char level = 'b'; level <= 'h'; ++level) {
        bomb += std::string("- &") + level + " [";
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + char(level - 1);
        bomb += "]\n";
    }
    bomb += "- *h\n";
    EXPECT_TRUE(
        walk(bomb).ends_with("error: aliases expand to more than 2000000 events or 32 MiB "
                             "of text"));

    // Few events but much text: a 1 MiB scalar replayed 64 times.
    std::string wide = "- &a " + std::string(1u << 20, 'x') + "\n";
    // Sixty-four replays of a 1 MiB scalar come to 64 MiB of text in only a few events, so only
    // the text bound can stop this case.
    for (int i = 0; i < 64; ++i) wide += "- *a\n";
    EXPECT_TRUE(
        walk(wide).ends_with("error: aliases expand to more than 2000000 events or 32 MiB "
                             "of text"));
}

}  // namespace
}  // namespace tarvix
