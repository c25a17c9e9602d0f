/*
 * Checks the name-suggestion helpers. levenshtein counts edits between code points, not bytes, and
 * levenshtein_within must agree with it up to a limit. nearest keeps at most three sorted
 * candidates within distance two, ordered by distance and then by text. dimension_suggestions
 * applies the same choice to every model's columns at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan_fixture.hpp"
#include "sql/src/plan/suggest.hpp"

namespace tarvix::sql {
namespace {

// Each pair is checked in both orders, so the distance must be symmetric. "café" to "cafe" is one
// edit although é is two UTF-8 bytes. "ab" to "ba" costs two substitutions, because a swap is not
// one step.
TEST(PlanLevenshtein, CountsCodePointEdits) {
    struct Case {
        std::string_view a, b;
        std::size_t expected;
    };
    const Case cases[] = {
        {"", "", 0},
        {"", "abc", 3},
        {"abc", "", 3},
        {"kitten", "sitting", 3},
        {"revenue", "revnue", 1},
        {"Revenue", "revenue", 1},  // case-sensitive
        {"ab", "ba", 2},            // no transposition
        {"caf\u00e9", "cafe", 1},   // one code point, two bytes
        {"\U0001F600", "\U0001F601", 1},
        {"\U0001F600x", "x", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(levenshtein(c.a, c.b), c.expected) << c.a << " / " << c.b;
        EXPECT_EQ(levenshtein(c.b, c.a), c.expected) << c.b << " / " << c.a;
    }
}

// The banded computation agrees with the full table wherever the distance is within the limit
// and reports "too far" otherwise, including at the band's edges.
TEST(PlanLevenshtein, BandedAgreesWithFullTable) {
    const std::vector<std::string> words{
        "",        "a",        "ab",       "abc",    "abcd",   "abcde",  "bcd", "xbcx",
        "acbd",    "dcba",     "aabbcc",   "abcdef", "abxdef", "abxdxf", "xyz", "\u00e9\u00e9",
        "e\u00e9", "abcdefgh", "bcdefgha",
    };
    for (const std::string& a : words) {
        for (const std::string& b : words) {
            const std::size_t full = levenshtein(a, b);
            // Past the limit the banded result only has to exceed the limit. Callers may compare
            // it with the limit but must not read it as the exact distance.
            for (std::size_t limit : {0u, 1u, 2u, 3u}) {
                const std::size_t banded =
                    levenshtein_within(code_points(a), code_points(b), limit);
                if (full <= limit) {
                    EXPECT_EQ(banded, full) << a << " / " << b << " limit " << limit;
                } else {
                    EXPECT_GT(banded, limit) << a << " / " << b << " limit " << limit;
                }
            }
        }
    }
}

TEST(PlanNearest, KeepsUpToThreeCloseNamesByDistanceThenText) {
    struct Case {
        std::string_view name;
        // nearest receives candidates already in ascending order, and ties at one distance keep
        // that order in the expected lists.
        std::vector<std::string_view> candidates;  // sorted ascending
        std::vector<std::string> expected;
    };
    // For "ab" the distances are: ab 0, then a, aa, abc and b all 1. The result is ab followed by
    // the first two ties, a and aa; "bbc" is dropped the same way in the "abc" case.
    const Case cases[] = {
        {"revnue", {"cost", "revenue"}, {"revenue"}},
        {"foo", {"bar", "revenue"}, {}},
        {"status", {"status"}, {"status"}},              // distance 0 is suggested
        {"abc", {"abcde", "abcdef", "xyz"}, {"abcde"}},  // distance 3 is never suggested
        {"ab", {"a", "aa", "ab", "abc", "b"}, {"ab", "a", "aa"}},
        {"abc", {"ab", "abcd", "abd", "bbc"}, {"ab", "abcd", "abd"}},  // ties alphabetical
        {"x", {"a", "a", "x"}, {"x", "a", "a"}},                       // duplicates kept
        {"caf\u00e9s", {"cafe"}, {"cafe"}},  // two code-point edits, three bytes
        {"", {"", "a", "ab", "abc"}, {"", "a", "ab"}},
    };
    for (const Case& c : cases) EXPECT_EQ(nearest(c.name, c.candidates), c.expected) << c.name;
}

TEST(PlanNearest, FarCandidatesOfEveryLengthAreSkipped) {
    // A 4 MiB name: a full edit table against its near-equal candidates would hold about 1.8e13
    // cells, so this test finishes only if the work stays bounded. Dropping two characters gives
    // distance 2 and that candidate is kept; dropping three gives 3 and it is cut; r and rr are
    // millions of edits away.
    const std::string text(4u << 20, 'r');
    const std::string_view huge = text;
    const std::vector<std::string_view> candidates{"r", "rr", huge.substr(0, huge.size() - 2),
                                                   huge.substr(0, huge.size() - 3)};
    std::vector<std::string_view> sorted = candidates;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(nearest(huge, sorted),
              std::vector<std::string>{std::string(huge.substr(0, huge.size() - 2))});
}

// "regoin" is two edits from region (a swap costs two) and three from regions, so only region
// returns. region is a column of both models yet is suggested once, followed by regions at
// distance 1.
TEST(PlanDimensionSuggestions, UseEveryModelsColumnsOnceEach) {
    using testing::ModelBuilder;
    const Project project = testing::make_project({
        ModelBuilder("orders").columns({"status", "region", "amount"}),
        ModelBuilder("customers").columns({"region", "regions", "segment"}),
    });
    EXPECT_EQ(dimension_suggestions(project.models, "regoin"), std::vector<std::string>{"region"});
    EXPECT_EQ(dimension_suggestions(project.models, "region"),
              (std::vector<std::string>{"region", "regions"}));
    EXPECT_EQ(dimension_suggestions(project.models, "zzz"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvix::sql
