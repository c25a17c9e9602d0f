#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

// A syntax error in a file-name pattern.
struct GlobError {
    std::size_t position = 0;  // 0-based character position in the pattern text
    std::string message;       // e.g. "invalid range pattern"
    // "Pattern syntax error near position {}: {}"
    std::string display() const;
};

// Expands `pattern` against the file system, one path component at a time: `*` (any run within
// a component, leading dots included), `?`, `[...]`, `[!...]`, and `**` as a whole component
// (any number of directory levels, none included). Case-sensitive; files and directories both
// match; a pattern without wildcards matches the path itself if it exists. Entries that cannot
// be examined are skipped. The result is deterministic (directory entries in byte order).
std::expected<std::vector<std::string>, GlobError> expand_glob(std::string_view pattern);

// One path `match_glob` found, and whether the directory listing that named it reported a
// regular file (not a link, nor a type left unreported), which spares the reader a stat(2).
struct GlobMatch {
    std::string path;
    bool regular_file = false;
};

// `expand_glob`, with what the listings said of each match.
std::expected<std::vector<GlobMatch>, GlobError> match_glob(std::string_view pattern);

}  // namespace tarvix
