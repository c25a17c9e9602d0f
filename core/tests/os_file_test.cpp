/*
 * Tests the operating-system file layer: whole-file reads, error text, sorted directory listings,
 * stat-based file identity and the move-only File handle. Each test builds its own Scratch and
 * writes into it the regular files, directories and named pipes it needs. Refused inputs, such as
 * a missing path, a directory, a pipe or a path holding a NUL, are checked against their exact
 * error text. Functions that return no error are expected to give an empty or absent result
 * instead.
 */
#include "core/src/base/os_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_directory.hpp"

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// Files written into a scratch directory by name.
class Scratch : public ScratchDirectory {
  public:
    Scratch() : ScratchDirectory("tarvix-os") {}

    // An empty name yields the scratch root itself, which the tests use to stat or list the
    // directory.
    std::string path(const std::string& name) const { return (root() / name).string(); }
    // The stream truncates an existing file, so writing the same name again replaces its contents;
    // the full path is returned for direct use.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }
};

TEST(ReadWholeFile, ReadsBytesAndRefusesWhatIsNoRegularFile) {
    Scratch scratch;
    // The length argument keeps the embedded NUL, which a plain C-string literal would cut at.
    const std::string bytes("a\0b\xff", 4);  // no text check at this layer
    scratch.write("data", bytes);
    fs::create_directory(scratch.path("dir"));
    ASSERT_EQ(::mkfifo(scratch.path("pipe").c_str(), 0644), 0);

    EXPECT_EQ(read_whole_file(scratch.path("data")), bytes);
    EXPECT_EQ(read_whole_file(scratch.path("data"), /*listed_regular=*/true), bytes);
    // An empty regular file is a successful read of zero bytes, not an error.
    EXPECT_EQ(read_whole_file(scratch.write("empty", "")), "");

    struct Refused {
        std::string path;
        bool listed_regular;
        std::string error;
    };
    const std::vector<Refused> refused{
        {scratch.path("missing"), false, os_error_text(ENOENT)},
        {scratch.path("dir"), false, os_error_text(EISDIR)},
        // A listing that was wrong (the path replaced since) is caught on the open file.
        {scratch.path("dir"), true, os_error_text(EISDIR)},
        // Opened without blocking for a writer, then refused.
        {scratch.path("pipe"), false, "not a regular file"},
        {scratch.path("pipe"), true, "not a regular file"},
        // The C call would read "data" if the text were cut at the NUL.
        {scratch.path("data") + std::string("\0x", 2), false, os_error_text(ENOENT)},
    };
    for (const Refused& c : refused) {
        const auto read = read_whole_file(c.path, c.listed_regular);
        ASSERT_FALSE(read.has_value()) << c.path;
        EXPECT_EQ(read.error(), c.error) << c.path;
    }
}

// Files under /proc report a size of zero, so the read must keep going until end of file rather
// than trust the reported size.
TEST(ReadWholeFile, ReadsAFileThatReportsNoSizeToItsEnd) {
    const auto status = read_whole_file("/proc/self/status");
    if (!status) GTEST_SKIP() << "no /proc here";
    EXPECT_NE(status->find("Name:"), std::string::npos);
    EXPECT_EQ(status->back(), '\n');
}

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
    // The expected format is the system message followed by the raw errno number; ENOENT is 2
    // here.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(ListDirectory, ListsEntriesSortedByBytesWithTheirTypes) {
    Scratch scratch;
    scratch.write("b.yml", "");
    scratch.write("B.yml", "");
    scratch.write("a\xff", "");
    fs::create_directory(scratch.path("dir"));
    const auto entries = list_directory(scratch.path(""));
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : entries) names.push_back(entry.name);
    // Byte order puts 'B' (0x42) before 'a' (0x61), and "a\xff" before "b.yml" on its first byte.
    EXPECT_EQ(names, (std::vector<std::string>{"B.yml", "a\xff", "b.yml", "dir"}));
    for (const DirectoryEntry& entry : entries) {
        // Some filesystems do not report an entry type, so the type is checked only when one is
        // given.
        if (entry.type != DT_UNKNOWN) {
            EXPECT_EQ(entry.type == DT_DIR, entry.name == "dir") << entry.name;
        }
    }

    // A regular file, a missing path and a path holding a NUL all list as empty rather than
    // failing.
    EXPECT_TRUE(list_directory(scratch.path("b.yml")).empty());
    EXPECT_TRUE(list_directory(scratch.path("missing")).empty());
    EXPECT_TRUE(list_directory(scratch.path("") + std::string("\0", 1)).empty());
}

TEST(StatPath, IdentityMovesWithContentAndPathsWithNulNameNothing) {
    Scratch scratch;
    const std::string path = scratch.write("f", "one");
    const auto before = stat_path(path);
    ASSERT_TRUE(is_regular_file(before));
    EXPECT_FALSE(is_directory(before));
    EXPECT_TRUE(is_directory(stat_path(scratch.path(""))));
    EXPECT_FALSE(stat_path(path + std::string("\0", 1)).has_value());
    EXPECT_FALSE(stat_path(scratch.path("missing")).has_value());

    EXPECT_EQ(identity_of(*before), identity_of(*stat_path(path)));
    // Growing from 3 to 5 bytes changes the size, so identity differs even if the modification
    // time does not.
    scratch.write("f", "three");  // another size, whatever the clock's resolution
    EXPECT_NE(identity_of(*before), identity_of(*stat_path(path)));
}

TEST(File, ClosesOnceWhenMovedAndOpensNothingForNul) {
    Scratch scratch;
    const std::string path = scratch.write("f", "x");
    auto opened = File::open_read(path);
    ASSERT_TRUE(opened.has_value());
    const int fd = opened->get();
    File moved = std::move(*opened);
    // The moved-from handle holds -1, so only the moved-to File closes the descriptor.
    EXPECT_EQ(opened->get(), -1);
    EXPECT_EQ(moved.get(), fd);
    EXPECT_EQ(File::open_read(path + std::string("\0", 1)).error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace tarvix
