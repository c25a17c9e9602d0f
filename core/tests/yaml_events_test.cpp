/*
 * Tests read_yaml_events, which turns one YAML document into a sequence of events carrying texts,
 * tags and zero-based marks, or into an error whose message names the problem and where it is. The
 * cases cover NUL bytes and long scalars, the wording of syntax and reader errors, and faults only
 * the whole document shows, such as extra documents and bad anchors. They also cover a leading
 * byte order mark, the limits on nesting depth and %TAG directives, texts and tags that survive
 * moving the result, and entry_count on collections.
 */
#include "core/src/yaml/yaml_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvix {
namespace {

TEST(YamlEvents, KeepsNulBytesAndLongScalars) {
    // The escape \0 inside a double-quoted scalar yields a NUL byte, so the expected text is built
    // with an explicit length of three rather than read as a C string.
    auto events = read_yaml_events("\"a\\0b\"");
    ASSERT_TRUE(events) << events.error().message;
    EXPECT_EQ(events->front().text, std::string("a\0b", 3));

    // An 8 MiB plain scalar checks that long values are not cut short. Index 2 is the value after
    // the mapping start and the key.
    const std::string long_text(8u << 20, 'x');
    events = read_yaml_events("k: " + long_text);
    ASSERT_TRUE(events) << events.error().message;
    EXPECT_EQ((*events)[2].text.size(), long_text.size());
}

TEST(YamlEvents, ComposesSyntaxErrors) {
    struct Case {
        std::string_view yaml;
        std::string expected;
    };
    const Case cases[] = {
        {"a: b: c", "mapping values are not allowed in this context at line 1 column 5"},
        {"a: 1\nb\nc: 2",
         "could not find expected ':' at line 3 column 1, while scanning a simple key at line 2 "
         "column 1"},
        {"a: [1, 2\n",
         "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at "
         "line 1 column 4"},
        // The context sits at line 1 column 1, so it has no position of its own.
        {"- a\nb: c",
         "did not find expected '-' indicator at line 2 column 1, while parsing a block "
         "collection"},
        // Problem and context both at line 1 column 1: no position at all.
        {"\t- a", "found character that cannot start any token, while scanning for the next token"},
        // Reader errors know only a byte offset.
        {"version: 1\x01", "control characters are not allowed at position 10"},
        {"a: \"abc\n",
         "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at "
         "line 1 column 4"},
    };
    // Messages count lines and columns from one, unlike the zero-based event marks. In "a: b: c",
    // column 5 is the second colon. The reader error's position counts bytes from zero: "version:
    // 1" is ten bytes, so the byte after it is at position 10.
    for (const Case& c : cases) {
        auto events = read_yaml_events(c.yaml);
        ASSERT_FALSE(events) << c.yaml;
        EXPECT_EQ(events.error().message, c.expected) << c.yaml;
    }
}

TEST(YamlEvents, RejectsWholeDocumentProblems) {
    struct Case {
        std::string_view yaml;
        std::string expected;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {"# only a comment\n\n   # another\n", "EOF while parsing a value"},
        {"a: 1\n---\nb: 2\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"--- a\n--- b\n--- c\n",
         "deserializing from YAML containing more than one document is not supported"},
        // A syntax error in a later document still wins over the document count.
        {"a: 1\n---\nb: c: d\n",
         "mapping values are not allowed in this context at line 3 column 5"},
        {"*x", "unknown anchor `x`"},
        {"a: &x 1\nb: *y", "unknown anchor `y` at line 2 column 4"},
        {"a: &x [1, *x]", "alias `x` refers to a node that contains it at line 1 column 11"},
        {"a: &x {b: *x}", "alias `x` refers to a node that contains it at line 1 column 11"},
        // An anchor fault waits, too: the syntax error further down wins.
        {"a: *x\nb: c: d\n", "mapping values are not allowed in this context at line 2 column 5"},
    };
    for (const Case& c : cases) {
        auto events = read_yaml_events(c.yaml);
        ASSERT_FALSE(events) << c.yaml;
        EXPECT_EQ(events.error().message, c.expected) << c.yaml;
    }
}

TEST(YamlEvents, AcceptsOneExplicitDocument) {
    // Document markers and a %YAML directive around a single document are accepted. front() is the
    // scalar itself, so the events hold no stream or document markers.
    for (std::string_view yaml : {"--- a\n", "a\n...\n", "%YAML 1.2\n---\na\n"}) {
        auto events = read_yaml_events(yaml);
        ASSERT_TRUE(events) << yaml << ": " << events.error().message;
        EXPECT_EQ(events->front().text, "a") << yaml;
    }
}

// Editors may save a byte order mark; it is not part of the first line.
TEST(YamlEvents, SkipsALeadingByteOrderMark) {
    auto events = read_yaml_events(
        "\xEF\xBB\xBF"
        "a: 1\nb: 2\n");
    ASSERT_TRUE(events) << events.error().message;
    // Six events: the mapping start, a, 1, b, 2 and the mapping end.
    ASSERT_EQ(events->size(), 6u);
    EXPECT_EQ((*events)[3].text, "b");
    EXPECT_EQ((*events)[3].mark.line, 1u);
    EXPECT_EQ((*events)[3].mark.column, 0u);

    auto bad = read_yaml_events(
        "\xEF\xBB\xBF"
        "a: b: c");
    ASSERT_FALSE(bad);
    // Column 5 is the same as for this text without the leading bytes, so the skipped mark does
    // not count toward the first line's columns.
    EXPECT_EQ(bad.error().message,
              "mapping values are not allowed in this context at line 1 column 5");
}

TEST(YamlEvents, BoundsNestingDepth) {
    std::string block_sequences;
    std::string flow_mappings;
    std::string complex_keys;
    // A hundred thousand levels is far past the limit. Each case below checks where the first
    // level beyond it is reported.
    for (int i = 0; i < 100'000; ++i) {
        block_sequences += "- ";
        flow_mappings += "{a: ";
        complex_keys += "? ";
    }
    std::string block_mappings;
    for (int i = 0; i < 1'000; ++i) block_mappings += std::string(i, ' ') + "a:\n";
    const std::string limit = "nesting exceeds the depth limit of 128";
    struct Case {
        std::string_view name;
        std::string yaml;
        std::string expected;
    };
    const Case cases[] = {
        {"flow sequences", std::string(100'000, '['), limit + " at line 1 column 129"},
        {"block sequences", block_sequences, limit + " at line 1 column 257"},
        {"flow mappings", flow_mappings, limit + " at line 1 column 513"},
        {"block mappings", block_mappings, limit + " at line 129 column 129"},
        {"complex keys", complex_keys, limit + " at line 1 column 257"},
        // libyaml slows quadratically with flow depth, so later documents are bounded too.
        {"later document", "a\n---\n" + std::string(100'000, '['), limit + " at line 3 column 129"},
    };
    for (const Case& c : cases) {
        auto events = read_yaml_events(c.yaml);
        ASSERT_FALSE(events) << c.name;
        EXPECT_EQ(events.error().message, c.expected) << c.name;
    }

    // Exactly at the limit is still accepted.
    const std::string at_limit = std::string(kMaxYamlDepth, '[') + std::string(kMaxYamlDepth, ']');
    EXPECT_TRUE(read_yaml_events(at_limit));
}

TEST(YamlEvents, BoundsTagDirectives) {
    // Builds count %TAG lines with distinct handles, each ended by line_break, followed by a
    // document whose scalar uses the first handle.
    const auto directives = [](int count, std::string_view line_break) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += "%TAG !t" + std::to_string(i) + "! tag:example.com,2024:";
            text += line_break;
        }
        return text + "--- !t0!x a\n";
    };
    // Two hundred fifty-six directives is at the limit and still reads. The tag on the scalar
    // resolves through the !t0! prefix to its full form.
    auto events = read_yaml_events(directives(256, "\n"));
    ASSERT_TRUE(events) << events.error().message;
    EXPECT_EQ(events->front().tag, "tag:example.com,2024:x");
    // Fifty thousand directives fail with each kind of line break, so the count does not depend on
    // how lines end.
    for (std::string_view line_break : {"\n", "\r", "\r\n"}) {
        events = read_yaml_events(directives(50'000, line_break));
        ASSERT_FALSE(events);
        EXPECT_EQ(events.error().message, "more than 256 %TAG directives");
    }
}

TEST(YamlEvents, TextsAndTagsStayWithTheEventsWhenTheyMove) {
    // Short texts are where a buffer kept inside a string object would move with it.
    const std::string long_text(100, 'x');
    auto read = read_yaml_events("{a: !t b, !!str c: \"" + long_text + "\", d: ''}");
    ASSERT_TRUE(read) << read.error().message;
    std::vector<YamlEvents> moved;
    // The result is moved nine times before it is read. Any text or tag kept inside a moved-from
    // object would then be lost.
    moved.push_back(std::move(*read));
    for (int i = 0; i < 8; ++i) moved.push_back(std::move(moved.back()));
    const YamlEvents& events = moved.back();
    struct Case {
        std::size_t index;
        std::string_view text;
        std::string_view tag;
    };
    // Indexes 0 and 7 are the mapping start and end. !!str expands to its full core-schema tag,
    // the local !t stays as written, and '' gives an empty text.
    const Case cases[] = {
        {1, "a", ""},       {2, "b", "!t"}, {3, "c", "tag:yaml.org,2002:str"},
        {4, long_text, ""}, {5, "d", ""},   {6, "", ""},
    };
    ASSERT_EQ(events.size(), 8u);
    for (const Case& c : cases) {
        EXPECT_EQ(events[c.index].text, c.text) << c.index;
        EXPECT_EQ(events[c.index].tag, c.tag) << c.index;
    }
}

TEST(YamlEvents, TextsLongerThanTheDocumentKeepTheirPlace) {
    // `!!str` grows to a 21-byte tag and `\L` to three bytes, so the texts outgrow the
    // document's own size and spill into further blocks.
    std::string yaml = "[";
    for (int i = 0; i < 2'000; ++i) yaml += "!!str a, \"\\L\", ";
    yaml += "!!str " + std::string(50'000, 'z') + "]";
    auto events = read_yaml_events(yaml);
    ASSERT_TRUE(events) << events.error().message;
    // Two thousand repetitions of two entries plus the final long scalar make 4,001 entries. The
    // sequence start and end add two more.
    ASSERT_EQ(events->size(), 2u + 4'001u);
    // Odd indexes are the tagged "a" entries and even ones are the "\L" scalars, expected as
    // U+2028. Index 4001, the second to last event, is the odd-placed long scalar, which also
    // carries !!str.
    for (std::size_t i = 1; i + 1 < events->size(); ++i) {
        const YamlEvent& event = (*events)[i];
        if (i == events->size() - 2) {
            EXPECT_EQ(event.text, std::string(50'000, 'z'));
        } else {
            EXPECT_EQ(event.text, i % 2 == 1 ? "a" : "\u2028") << i;
        }
        EXPECT_EQ(event.tag, i % 2 == 1 ? "tag:yaml.org,2002:str" : "") << i;
    }
}

TEST(YamlEvents, EntryCountsSkipWholeNestedNodes) {
    struct Case {
        std::string_view yaml;
        std::size_t start;  // index of the sequence or mapping start event
        std::size_t count;
    };
    const Case cases[] = {
        {"[]", 0, 0},
        {"{}", 0, 0},
        {"[a, [b, c], {d: [e]}, f]", 0, 4},
        {"[a, [b, c], {d: [e]}, f]", 2, 2},
        {"{a: 1, b: [2, 3], c: {d: e}}", 0, 6},
        {"[&x [1, 2, 3], *x, *x]", 0, 3},
        {"[&x [1, 2, 3], *x, *x]", 1, 3},
    };
    for (const Case& c : cases) {
        auto events = read_yaml_events(c.yaml);
        ASSERT_TRUE(events) << c.yaml;
        // entry_count counts direct children only. [a, [b, c], {d: [e]}, f] has 4 at index 0, and
        // the inner [b, c] at index 2 has 2. A mapping counts keys and values, giving 6 for three
        // pairs. Each alias counts as one entry.
        EXPECT_EQ(events->entry_count((*events)[c.start]), c.count) << c.yaml << " @" << c.start;
    }
}

}  // namespace
}  // namespace tarvix
