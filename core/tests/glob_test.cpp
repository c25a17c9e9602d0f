/*
 * Tests expand_glob and match_glob on real scratch trees of files, directories, symbolic links, a
 * FIFO and locked directories. Each pattern is built under the tree's root, and expand_under
 * strips the root back off so results read as relative paths. Results come back in byte order
 * within a directory. With ** the walk goes depth first: a directory's own matches come before its
 * subdirectories. Further tests pin the handling of link cycles, multibyte characters, huge
 * patterns, very deep trees and the character positions of syntax errors.
 */
#include "core/src/base/glob.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "scratch_directory.hpp"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// A scratch directory tree of files, directories and links made by relative path.
class TempTree : public ScratchDirectory {
  public:
    // The scratch base name is "tarvix-glob". Tests assert that root() is non-empty before using
    // the tree.
    TempTree() : ScratchDirectory("tarvix-glob") {}
    // A test may lock `locked`; it is opened again so that it can be removed.
    ~TempTree() {
        std::error_code ec;
        // A test may chmod `locked` to 0, which would stop the scratch directory from removing
        // what is inside it. When no `locked` exists, the failure lands in ec and is ignored.
        fs::permissions(root() / "locked", fs::perms::owner_all, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    std::string path(std::string_view relative) const { return (root() / relative).string(); }

    // Creates an empty file, making its parent directories first. Both steps report failure only
    // through ec or a negative fd, and neither is checked.
    void file(std::string_view relative) const {
        std::error_code ec;
        fs::create_directories((root() / relative).parent_path(), ec);
        const int fd = ::open(path(relative).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) ::close(fd);
    }
    void dir(std::string_view relative) const {
        std::error_code ec;
        fs::create_directories(root() / relative, ec);
    }
    void link(std::string_view relative, std::string_view target) const {
        std::error_code ec;
        // On POSIX systems this makes the same kind of link as create_symlink, so it also serves
        // file targets such as alias.yml. The target is resolved relative to the link's own
        // directory.
        fs::create_directory_symlink(fs::path(target), root() / relative, ec);
    }
};

// Expands `pattern` below the tree's root and strips the root back off the results.
Paths expand_under(const TempTree& tree, std::string_view pattern) {
    // For example, with root /tmp/x, a match /tmp/x/models/a.yml becomes models/a.yml. A result
    // not under the prefix is tagged "outside: ".
    const std::string prefix = tree.root().string() + "/";
    auto result = expand_glob(prefix + std::string(pattern));
    // A syntax error turns into a single "error: ..." entry, so it can never equal an expected
    // list of paths.
    if (!result) return {"error: " + result.error().display()};
    Paths relative;
    for (const std::string& path : *result) {
        relative.push_back(path.starts_with(prefix) ? path.substr(prefix.size())
                                                    : "outside: " + path);
    }
    return relative;
}

class GlobTree : public ::testing::Test {
  protected:
    // models/x.yml is a directory, so *.yml must match directories too. dangling.yml points
    // nowhere and never appears in any result. B.YML tests case sensitivity, and notes.txt tests
    // the extension.
    void SetUp() override {
        ASSERT_FALSE(tree.root().empty());
        for (const char* name : {"models/a.yml", "models/b.yml", "models/.hidden.yml",
                                 "models/B.YML", "models/notes.txt", "models/sub/c.yml",
                                 "models/sub/deep/d.yml", "other/e.yml", "top.yml"}) {
            tree.file(name);
        }
        tree.dir("models/x.yml");
        std::error_code ec;
        fs::create_symlink("nowhere.yml", tree.root() / "models/dangling.yml", ec);
    }

    TempTree tree;
};

TEST_F(GlobTree, MatchesComponentWildcards) {
    struct Case {
        std::string_view pattern;
        Paths expected;
    };
    // A leading * matches dot files, unlike in shells, and matching is case sensitive. A doubled
    // slash collapses but `.` and `..` stay as written. A trailing slash keeps only directories,
    // which come back without it. A file used as a directory component matches nothing.
    const Case cases[] = {
        {"models/*.yml", {"models/.hidden.yml", "models/a.yml", "models/b.yml", "models/x.yml"}},
        {"models/.*", {"models/.hidden.yml"}},
        {"models/?.yml", {"models/a.yml", "models/b.yml", "models/x.yml"}},
        {"models/[ab].yml", {"models/a.yml", "models/b.yml"}},
        {"models/[!ab].yml", {"models/x.yml"}},
        {"models/[a-b].*", {"models/a.yml", "models/b.yml"}},
        {"models/[A-Z].*", {"models/B.YML"}},
        {"models/*.YML", {"models/B.YML"}},
        {"*/sub", {"models/sub"}},
        {"*/*/*/*.yml", {"models/sub/deep/d.yml"}},
        {"models/sub/c.yml", {"models/sub/c.yml"}},
        {"models//sub/./c.yml", {"models/sub/./c.yml"}},
        {"models/sub/../a.yml", {"models/sub/../a.yml"}},
        {"models/sub/", {"models/sub"}},
        {"models/a.yml/", {}},
        {"models/B.yml", {}},
        {"models/missing.yml", {}},
        {"missing/*.yml", {}},
        {"top.yml/*", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand_under(tree, c.pattern), c.expected) << c.pattern;
    }
}

TEST_F(GlobTree, RecursiveWildcardSpansAnyNumberOfDirectories) {
    struct Case {
        std::string_view pattern;
        Paths expected;
    };
    const Case cases[] = {
        {"**/*.yml",
         {"top.yml", "models/.hidden.yml", "models/a.yml", "models/b.yml", "models/x.yml",
          "models/sub/c.yml", "models/sub/deep/d.yml", "other/e.yml"}},
        {"models/**/*.yml",
         {"models/.hidden.yml", "models/a.yml", "models/b.yml", "models/x.yml", "models/sub/c.yml",
          "models/sub/deep/d.yml"}},
        {"models/**/d.yml", {"models/sub/deep/d.yml"}},
        {"models/**/**/c.yml", {"models/sub/c.yml"}},
        {"**/sub/**/*.yml", {"models/sub/c.yml", "models/sub/deep/d.yml"}},
        {"models/**", {"models", "models/sub", "models/sub/deep", "models/x.yml"}},
        {"models/*/**/*.yml", {"models/sub/c.yml", "models/sub/deep/d.yml"}},
        {"top.yml/**/*.yml", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand_under(tree, c.pattern), c.expected) << c.pattern;
    }
}

TEST_F(GlobTree, RelativePatternsResolveFromTheCurrentDirectory) {
    std::error_code ec;
    const fs::path previous = fs::current_path(ec);
    // The working directory is process-wide. All expansions run before it is restored, and every
    // assertion comes after, so a failing assertion cannot leave the directory changed for later
    // tests.
    ASSERT_FALSE(ec);
    fs::current_path(tree.root(), ec);
    ASSERT_FALSE(ec);
    const auto models = expand_glob("models/*.yml");
    const auto everything = expand_glob("**/d.yml");
    const auto dotted = expand_glob("./other/*");
    fs::current_path(previous, ec);

    ASSERT_TRUE(models && everything && dotted);
    EXPECT_EQ(*models,
              (Paths{"models/.hidden.yml", "models/a.yml", "models/b.yml", "models/x.yml"}));
    EXPECT_EQ(*everything, Paths{"models/sub/deep/d.yml"});
    // Results keep the pattern's own form: relative stays relative, and a leading ./ is kept.
    EXPECT_EQ(*dotted, Paths{"./other/e.yml"});
}

TEST_F(GlobTree, PatternsHoldingNulMatchNothing) {
    const std::string root = tree.root().string();
    // The lengths include the embedded NUL. For example, "/models/a.yml" is 13 characters plus the
    // NUL makes 14, so the NUL really is part of the pattern.
    const std::string cases[] = {
        root + std::string("/models/a.yml\0", 14),
        root + std::string("/models/a.yml\0/x", 16),
        root + std::string("/models/*\0.txt", 14),
        root + std::string("/top\0.yml", 9),
    };
    for (const std::string& pattern : cases) {
        const auto result = expand_glob(pattern);
        ASSERT_TRUE(result.has_value()) << pattern;
        // A NUL yields an empty result, not an error.
        EXPECT_TRUE(result->empty()) << pattern;
    }
}

// Each cycle is walked for one lap. self/loop leads back to self, so its files are reported once
// more and the loop is not entered again. Likewise a/to_b/to_a reaches a again but not
// a/to_b/to_a/to_b.
TEST(GlobLinks, SymbolicLinkCyclesAreNotFollowedForever) {
    TempTree tree;
    ASSERT_FALSE(tree.root().empty());
    tree.file("self/f.yml");
    tree.link("self/loop", ".");
    tree.file("a/in_a.yml");
    tree.file("b/in_b.yml");
    tree.link("a/to_b", "../b");
    tree.link("b/to_a", "../a");
    // Links of every kind beside plain files: directory listings say "link", and only
    // following the link tells what it names.
    tree.file("plain/p.yml");
    tree.file("files/real.yml");
    tree.link("files/alias.yml", "real.yml");
    tree.link("files/dead.yml", "gone.yml");
    tree.link("files/dirlink", "../plain");

    struct Case {
        std::string_view pattern;
        Paths expected;
    };
    // Links to files count as files, so alias.yml matches. dead.yml has no target and is dropped.
    // A directory link matches a trailing slash and is walked into by **.
    const Case cases[] = {
        {"self/**/*.yml", {"self/f.yml", "self/loop/f.yml"}},
        {"self/**", {"self", "self/loop"}},
        {"a/**/*.yml", {"a/in_a.yml", "a/to_b/in_b.yml", "a/to_b/to_a/in_a.yml"}},
        // The cycle check still lets a plain component walk through the link.
        {"self/loop/loop/loop/f.yml", {"self/loop/loop/loop/f.yml"}},
        {"files/*.yml", {"files/alias.yml", "files/real.yml"}},
        {"files/*/", {"files/dirlink"}},
        {"files/**/*.yml", {"files/alias.yml", "files/real.yml", "files/dirlink/p.yml"}},
        {"files/**", {"files", "files/dirlink"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand_under(tree, c.pattern), c.expected) << c.pattern;
    }
}

// Only a match that a directory listing reported as a regular file is flagged as one: the
// reader then skips its own check, so a link or an unlisted path must never be flagged.
TEST(GlobLinks, OnlyListedRegularFilesAreFlaggedRegular) {
    TempTree tree;
    ASSERT_FALSE(tree.root().empty());
    tree.file("plain/p.yml");
    tree.file("files/real.yml");
    tree.link("files/alias.yml", "real.yml");
    tree.link("files/dirlink", "../plain");

    struct Case {
        std::string_view pattern;
        std::vector<std::pair<std::string, bool>> expected;
    };
    const Case cases[] = {
        {"files/*.yml", {{"files/alias.yml", false}, {"files/real.yml", true}}},
        // Listed through the link, the file itself is still a regular file.
        {"files/**/*.yml",
         {{"files/alias.yml", false}, {"files/real.yml", true}, {"files/dirlink/p.yml", true}}},
        // A pattern without wildcards lists nothing: its path is checked when it is read.
        {"plain/p.yml", {{"plain/p.yml", false}}},
        {"files/*",
         {{"files/alias.yml", false}, {"files/dirlink", false}, {"files/real.yml", true}}},
        {"*/", {{"files", false}, {"plain", false}}},
    };
    const std::string prefix = tree.root().string() + "/";
    for (const Case& c : cases) {
        // match_glob returns GlobMatch entries carrying the path and a regular_file flag, where
        // expand_glob returns only the paths.
        auto result = match_glob(prefix + std::string(c.pattern));
        ASSERT_TRUE(result) << c.pattern;
        std::vector<std::pair<std::string, bool>> found;
        for (const GlobMatch& match : *result) {
            found.emplace_back(match.path.substr(prefix.size()), match.regular_file);
        }
        EXPECT_EQ(found, c.expected) << c.pattern;
    }
}

TEST(GlobNames, CharactersAreMatchedWholeAndClassesFollowTheirRules) {
    TempTree tree;
    ASSERT_FALSE(tree.root().empty());
    for (const char* name :
         {"c/a", "c/b", "c/c", "c/-", "c/]", "c/!", "u/\xC3\xA9.yml", "u/\xFF.yml", "u/ab.yml"}) {
        tree.file(name);
    }
    struct Case {
        std::string_view pattern;
        Paths expected;
    };
    // In a class, ] right after [ or [! is literal, a - at either end is literal, and ! after the
    // first place is literal. A reversed range such as c-a matches nothing, and * and ? are plain
    // characters. Results follow byte order: !, -, ] then letters.
    const Case cases[] = {
        {"c/[a-b]", {"c/a", "c/b"}},
        {"c/[!a-b]", {"c/!", "c/-", "c/]", "c/c"}},
        {"c/[]]", {"c/]"}},
        {"c/[!]]", {"c/!", "c/-", "c/a", "c/b", "c/c"}},
        {"c/[a-]", {"c/-", "c/a"}},
        {"c/[-a]", {"c/-", "c/a"}},
        {"c/[c-a]", {}},
        {"c/[!!]", {"c/-", "c/]", "c/a", "c/b", "c/c"}},
        {"c/[*?]", {}},
        {"u/?.yml", {"u/\xC3\xA9.yml", "u/\xFF.yml"}},
        {"u/[\xC3\xA9].yml", {"u/\xC3\xA9.yml"}},
        {"u/\xFF.*", {"u/\xFF.yml"}},
        {"u/??.yml", {"u/ab.yml"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand_under(tree, c.pattern), c.expected) << c.pattern;
    }
}

TEST(GlobSpecialFiles, PipesAreMatchedWithoutBeingOpened) {
    TempTree tree;
    ASSERT_FALSE(tree.root().empty());
    tree.dir("p");
    // Opening a FIFO for reading blocks until a writer appears. If the glob opened matches, this
    // test would hang instead of returning the pipe.
    ASSERT_EQ(::mkfifo(tree.path("p/pipe.yml").c_str(), 0644), 0);
    EXPECT_EQ(expand_under(tree, "p/*.yml"), Paths{"p/pipe.yml"});
    EXPECT_EQ(expand_under(tree, "p/pipe.yml"), Paths{"p/pipe.yml"});
}

TEST(GlobUnreadable, UnreadableDirectoriesAreSkipped) {
    // Root bypasses permission checks, so the locked directory would stay readable.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
    TempTree tree;
    ASSERT_FALSE(tree.root().empty());
    tree.file("locked/hidden.yml");
    tree.file("open/seen.yml");
    ASSERT_EQ(::chmod(tree.path("locked").c_str(), 0), 0);
    // ** skips the locked directory without error. Naming it directly gives an empty result, not
    // an error either.
    EXPECT_EQ(expand_under(tree, "**/*.yml"), Paths{"open/seen.yml"});
    EXPECT_EQ(expand_under(tree, "locked/*.yml"), Paths{});
}

TEST(GlobDepth, DeepTreesAreWalkedWithoutRecursion) {
    TempTree tree;
    ASSERT_FALSE(tree.root().empty());
    // Built with *at calls so no single path gets near the system's length limit.
    constexpr int kDepth = 600;
    int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Each level opens the child relative to the parent's fd and then closes the parent, so only
    // one descriptor is held at a time.
    for (int level = 0; level < kDepth; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(child, 0);
        fd = child;
    }
    const int leaf = ::openat(fd, "leaf.yml", O_CREAT | O_WRONLY, 0644);
    ::close(leaf);
    ::close(fd);

    std::string expected;
    // The expected path is 600 copies of "d/" followed by leaf.yml, for 1208 characters after the
    // root.
    for (int level = 0; level < kDepth; ++level) expected += "d/";
    expected += "leaf.yml";
    EXPECT_EQ(expand_under(tree, "**/leaf.yml"), Paths{expected});
}

TEST(GlobLimits, HugePatternsEndInAResult) {
    TempTree tree;
    ASSERT_FALSE(tree.root().empty());
    tree.file("m/a.yml");
    // kHuge is 2^20 = 1048576. alternating repeats "*a" 524288 times to the same length, which
    // would take exponential time under naive backtracking.
    const std::size_t kHuge = std::size_t{1} << 20;
    std::string alternating;
    for (std::size_t i = 0; i < kHuge / 2; ++i) alternating += "*a";

    const std::string empty_cases[] = {
        std::string(kHuge, 'a'),
        "m/" + std::string(kHuge, 'a'),
        "*/" + std::string(kHuge, 'a'),
        "m/" + alternating,
        "m/" + std::string(kHuge, '?'),
        "m/[" + std::string(kHuge, 'a') + "]",
        "**/" + std::string(kHuge, 'x') + "/*",
    };
    for (const std::string& pattern : empty_cases) {
        EXPECT_EQ(expand_under(tree, pattern), Paths{}) << pattern.substr(0, 20);
    }
    // An unclosed class of a million characters is a range error located at its `[`, position 0.
    const auto unclosed = expand_glob("[" + std::string(kHuge, 'a'));
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_EQ(unclosed.error().position, 0u);
}

TEST(GlobAbsolute, RootItselfCanBeMatched) {
    const auto root = expand_glob("/");
    ASSERT_TRUE(root.has_value());
    // The lone root pattern matches and comes back as "/".
    EXPECT_EQ(*root, Paths{"/"});
}

TEST(GlobSyntax, ErrorsNameTheOffendingCharacter) {
    constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
    constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";
    constexpr std::string_view kRange = "invalid range pattern";
    struct Case {
        std::string_view pattern;
        std::size_t position;
        std::string_view message;
    };
    const Case cases[] = {
        {"***", 2, kWildcards},
        {"****", 2, kWildcards},
        {"models/***.yml", 9, kWildcards},
        {"proj/models/***.yml", 14, kWildcards},
        {"a/b***", 5, kWildcards},
        {"a**", 0, kRecursive},
        {"models/a**/x", 7, kRecursive},
        {"**a", 2, kRecursive},
        {"models/**.yml", 9, kRecursive},
        {"x**y", 0, kRecursive},
        {"[", 0, kRange},
        {"models/[a", 7, kRange},
        {"[]", 0, kRange},
        {"[!]", 0, kRange},
        {"x[!", 1, kRange},
        {"[a]/[b", 4, kRange},
        {"[*]/***", 6, kWildcards},
        // Positions count characters, not bytes.
        {"\xC3\xA9\xC3\xA9/***", 5, kWildcards},
        {"\xE2\x82\xAC[", 1, kRange},
    };
    for (const Case& c : cases) {
        const auto result = expand_glob(c.pattern);
        ASSERT_FALSE(result.has_value()) << c.pattern;
        EXPECT_EQ(result.error().position, c.position) << c.pattern;
        EXPECT_EQ(result.error().message, c.message) << c.pattern;
    }
}

TEST(GlobSyntax, DisplayAndWellFormedEdges) {
    const auto error = expand_glob("proj/models/***.yml");
    ASSERT_FALSE(error.has_value());
    // display() prefixes the message with "Pattern syntax error near position N: ".
    EXPECT_EQ(error.error().display(),
              "Pattern syntax error near position 14: wildcards are either regular `*` or "
              "recursive `**`");

    const std::string_view well_formed[] = {"",    "**",   "**/",  "a/**",  "**/b", "a/**/b",
                                            "[]]", "[!]]", "[a-]", "x/[*]", "?/*",  "a/**/**/b"};
    for (std::string_view pattern : well_formed) {
        // Under a directory that does not exist, each pattern only needs to parse. The empty
        // pattern leaves just the directory with its trailing slash.
        EXPECT_TRUE(expand_glob("/nonexistent-tarvix-dir/" + std::string(pattern)).has_value())
            << pattern;
    }
}

}  // namespace
}  // namespace tarvix
