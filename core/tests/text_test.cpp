/*
 * Tests the UTF-8 text helpers on byte strings chosen at the edges of the encoding. It covers
 * validation, lossy repair with one replacement character per maximal invalid subpart, and
 * trimming of Unicode white space at both ends. It also covers debug quoting with escapes, and
 * encoding a code point then decoding it back.
 */
#include "core/src/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvix {
namespace {

// The replacement character in UTF-8, which the lossy conversion writes for each invalid subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Builds `count` replacements in a row, for inputs that break into several invalid subparts.
std::string repeat_replacement(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.append(kReplacement);
    return out;
}

TEST(Utf8Validity, AcceptsWellFormedAndRejectsEverythingElse) {
    struct Case {
        std::string_view name;
        std::string_view bytes;
        bool valid;
    };
    // The valid cases sit at each length limit and on both sides of the surrogate gap. The invalid
    // ones cover overlong forms, surrogates, values past U+10FFFF, bad lead bytes, and sequences
    // cut short at the end or broken by an ASCII byte.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii with NUL", std::string_view("a\0b", 3), true},
        {"two-byte", "\xC3\xA9", true},
        {"three-byte", "\xE2\x82\xAC", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"last scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
        {"first after surrogates U+E000", "\xEE\x80\x80", true},
        {"overlong two-byte", "\xC0\x80", false},
        {"overlong C1", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x80\x80", false},
        {"overlong three-byte upper edge", "\xE0\x9F\xBF", false},
        {"overlong four-byte", "\xF0\x80\x80\x80", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"byte FF", "a\xFF", false},
        {"lone continuation", "\x80", false},
        {"truncated three-byte", "\xE2\x82", false},
        {"truncated at end after text", "abc\xF0\x9F\x98", false},
        {"continuation missing mid-text", "\xC3(", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    }
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string_view name;
        std::string_view bytes;
        std::string expected;
    };
    const std::string r = std::string(kReplacement);
    // A sequence that starts well and is only cut short counts as one subpart. A sequence whose
    // second byte already rules it out gives one replacement per byte. In the mixed sample, a
    // four-byte lead with two continuations, a three-byte lead with one, and a lone two-byte lead
    // before `b` each give one replacement, and each stray continuation after `b` and `c` gets its
    // own.
    const Case cases[] = {
        {"valid text unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"embedded NUL kept", std::string_view("a\0b", 3), std::string("a\0b", 3)},
        {"truncated four-byte is one subpart", "\xF0\x9F\x98", r},
        {"truncated then ascii", "\xE2\x82x", r + "x"},
        {"surrogate is three subparts", "\xED\xA0\x80", repeat_replacement(3)},
        {"overlong three-byte is three subparts", "\xE0\x80\x80", repeat_replacement(3)},
        {"overlong two-byte is two subparts", "\xC0\xAF", repeat_replacement(2)},
        {"past U+10FFFF", "\xF4\x90\x80\x80", repeat_replacement(4)},
        {"mixed sample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << c.name;
        // Whatever the input, the repaired text must pass validation.
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes))) << c.name;
    }
}

TEST(TrimUnicodeWhitespace, RemovesOnlyWhiteSpaceCharactersAtBothEnds) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view expected;
    };
    // Only characters with the white-space property are trimmed, and only at the ends. Look-alikes
    // without that property stay, and so does a raw A0 byte, because it is not the encoded
    // no-break space.
    const Case cases[] = {
        {"nothing to trim", "a b", "a b"},
        {"ascii blanks and controls", "\t\n\v\f\r a b \r\n", "a b"},
        {"only white space", " \t\n", ""},
        {"empty", "", ""},
        {"next line and no-break space", "\xC2\x85\xC2\xA0x\xC2\xA0", "x"},
        {"ogham, en quad, hair space", "\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A", "x"},
        {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        {"narrow nbsp, math space, ideographic space", "\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80",
         "x"},
        {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"mongolian vowel separator is not white space", "x\xE1\xA0\x8E", "x\xE1\xA0\x8E"},
        {"byte-order mark is not white space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"raw A0 byte is not a no-break space", "\xA0x\xA0", "\xA0x\xA0"},
        {"inner white space kept",
         "\xE3\x80\x80"
         "a\xE3\x80\x80"
         "b\xE3\x80\x80",
         "a\xE3\x80\x80"
         "b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_unicode_whitespace(c.text), c.expected) << c.name;
    }
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"plain", R"("plain")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\b)", R"("a\\b")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"a\0b"sv, R"("a\0b")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
        // Both ends of the C1 range are escaped; a lone C2 lead and other invalid bytes pass
        // through.
        {"\xc2\x80\xc2\x9f", R"("\u{80}\u{9f}")"},
        {"end \xc2", "\"end \xc2\""},
        {"\xff\xc2\x20", "\"\xff\xc2 \""},
        // Printable text beyond ASCII is kept as it is, including U+00A0 (C2 A0).
        {"caf\xc3\xa9 \xc2\xa0", "\"caf\xc3\xa9 \xc2\xa0\""},
        {"it's", R"("it's")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(debug_quoted(c.text), c.expected) << c.expected;
    }
}

TEST(AppendUtf8, EncodesEachLengthAtItsBoundariesAndDecodesBack) {
    struct Case {
        char32_t code_point;
        std::string_view bytes;
    };
    const Case cases[] = {
        {U'\0', std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        // The leading `x` checks that `append_utf8` adds after existing text, and that
        // `decode_utf8_at` works from a nonzero offset. It must return the same code point, valid,
        // with a length equal to the bytes written.
        std::string out = "x";
        append_utf8(out, c.code_point);
        EXPECT_EQ(out.substr(1), c.bytes)
            << "U+" << std::hex << static_cast<unsigned>(c.code_point);
        const auto step = decode_utf8_at(out, 1);
        EXPECT_TRUE(step.valid);
        EXPECT_EQ(step.code_point, c.code_point);
        EXPECT_EQ(step.length, c.bytes.size());
    }
}

}  // namespace
}  // namespace tarvix
