#include "core/src/base/glob.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/src/base/os_file.hpp"
#include "core/src/base/text.hpp"

namespace tarvix {

namespace {

constexpr std::string_view kWildcardsError = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursiveError =
    "recursive wildcards must form a single path component";
constexpr std::string_view kRangeError = "invalid range pattern";

// Bytes that are not part of valid UTF-8 decode to values above the Unicode range, one per byte,
// so a pattern and a file name holding the same raw byte still compare equal.
constexpr char32_t kRawByteBase = 0x110000;

struct CodePoints {
    std::u32string chars;
    std::vector<std::size_t> offsets;  // byte offset of each character, then the text's size
};

CodePoints decode(std::string_view text) {
    CodePoints out;
    out.chars.reserve(text.size());
    out.offsets.reserve(text.size() + 1);
    for (std::size_t pos = 0; pos < text.size();) {
        out.offsets.push_back(pos);
        const Utf8Step step = decode_utf8_at(text, pos);
        if (step.valid) {
            out.chars.push_back(step.code_point);
            pos += step.length;
        } else {
            out.chars.push_back(kRawByteBase + static_cast<unsigned char>(text[pos]));
            pos += 1;
        }
    }
    out.offsets.push_back(text.size());
    return out;
}

struct ClassRange {
    char32_t low = 0;
    char32_t high = 0;
};

struct Token {
    enum class Kind { Literal, AnyChar, AnyRun, Class };
    Kind kind = Kind::Literal;
    char32_t literal = 0;
    bool negated = false;
    std::vector<ClassRange> ranges;

    bool matches(char32_t c) const {
        switch (kind) {
            case Kind::Literal: return c == literal;
            case Kind::AnyChar: return true;
            case Kind::AnyRun: return false;
            case Kind::Class: {
                const bool in_class = std::ranges::any_of(
                    ranges, [c](const ClassRange& r) { return r.low <= c && c <= r.high; });
                return in_class != negated;
            }
        }
        return false;
    }

    static Token of(Kind kind, char32_t literal = 0) {
        Token token;
        token.kind = kind;
        token.literal = literal;
        return token;
    }
};

// One path component of the pattern: a plain name, a `**`, or a wildcard name.
struct Component {
    enum class Kind { Literal, Recursive, Wildcard };
    Kind kind = Kind::Literal;
    std::string text;  // the component's own bytes, used as-is when it is a plain name
    std::vector<Token> tokens;
    std::size_t min_length = 0;  // characters a matching name needs at least

    // Classic single-backtrack wildcard match: linear memory, at most O(tokens * name) steps.
    bool matches(std::u32string_view name) const {
        if (name.size() < min_length) return false;
        std::size_t p = 0;
        std::size_t s = 0;
        std::optional<std::size_t> star;
        std::size_t star_s = 0;
        while (s < name.size()) {
            if (p < tokens.size() && tokens[p].kind == Token::Kind::AnyRun) {
                star = p++;
                star_s = s;
            } else if (p < tokens.size() && tokens[p].matches(name[s])) {
                ++p;
                ++s;
            } else if (star) {
                p = *star + 1;
                s = ++star_s;
            } else {
                return false;
            }
        }
        while (p < tokens.size() && tokens[p].kind == Token::Kind::AnyRun) ++p;
        return p == tokens.size();
    }
};

struct Pattern {
    bool absolute = false;
    bool must_be_directory = false;  // the pattern ends with a separator
    std::vector<Component> components;
};

GlobError syntax_error(std::size_t position, std::string_view message) {
    return GlobError{position, std::string(message)};
}

// Parses the character class opening at `open`; returns the token and the index after `]`.
std::expected<std::pair<Token, std::size_t>, GlobError> parse_class(const std::u32string& c,
                                                                    std::size_t open) {
    const bool negated = open + 1 < c.size() && c[open + 1] == U'!';
    const std::size_t body = negated ? open + 2 : open + 1;
    // The first character of the body is always a member, so `[]]` and `[!]]` name `]`.
    const std::size_t close = c.find(U']', body + 1);
    if (close == std::u32string::npos) return std::unexpected(syntax_error(open, kRangeError));

    Token token = Token::of(Token::Kind::Class);
    token.negated = negated;
    for (std::size_t k = body; k < close;) {
        if (k + 2 < close && c[k + 1] == U'-') {
            token.ranges.push_back({c[k], c[k + 2]});
            k += 3;
        } else {
            token.ranges.push_back({c[k], c[k]});
            k += 1;
        }
    }
    return std::pair{std::move(token), close + 1};
}

std::expected<Pattern, GlobError> parse_pattern(std::string_view text) {
    const CodePoints decoded = decode(text);
    const std::u32string& c = decoded.chars;
    const std::size_t n = c.size();

    Pattern pattern;
    pattern.absolute = n > 0 && c[0] == U'/';
    pattern.must_be_directory = n > 0 && c[n - 1] == U'/';

    Component current;
    std::size_t start = 0;
    const auto finish = [&](std::size_t end) {
        const std::size_t from = decoded.offsets[start];
        current.text = std::string(text.substr(from, decoded.offsets[end] - from));
        // Empty components (`a//b`, a leading or trailing `/`) add nothing; `**/**` is one `**`.
        const bool repeated_recursive = current.kind == Component::Kind::Recursive &&
                                        !pattern.components.empty() &&
                                        pattern.components.back().kind == current.kind;
        if (!current.text.empty() && !repeated_recursive) {
            pattern.components.push_back(std::move(current));
        }
        current = Component{};
    };

    std::size_t i = 0;
    while (i < n) {
        const char32_t ch = c[i];
        if (ch == U'/') {
            finish(i);
            start = ++i;
        } else if (ch == U'*') {
            const std::size_t run_start = i;
            while (i < n && c[i] == U'*') ++i;
            const std::size_t run = i - run_start;
            if (run > 2) return std::unexpected(syntax_error(run_start + 2, kWildcardsError));
            if (run == 2) {
                if (run_start > 0 && c[run_start - 1] != U'/') {
                    return std::unexpected(syntax_error(run_start - 1, kRecursiveError));
                }
                if (i < n && c[i] != U'/') return std::unexpected(syntax_error(i, kRecursiveError));
                current.kind = Component::Kind::Recursive;
            } else {
                current.kind = Component::Kind::Wildcard;
                current.tokens.push_back(Token::of(Token::Kind::AnyRun));
            }
        } else if (ch == U'?') {
            current.kind = Component::Kind::Wildcard;
            current.tokens.push_back(Token::of(Token::Kind::AnyChar));
            ++current.min_length;
            ++i;
        } else if (ch == U'[') {
            auto parsed = parse_class(c, i);
            if (!parsed) return std::unexpected(parsed.error());
            current.kind = Component::Kind::Wildcard;
            current.tokens.push_back(std::move(parsed->first));
            ++current.min_length;
            i = parsed->second;
        } else {
            current.tokens.push_back(Token::of(Token::Kind::Literal, ch));
            ++current.min_length;
            ++i;
        }
    }
    finish(n);
    return pattern;
}

// The walk's empty path stands for the current directory.
const std::string& on_disk(const std::string& path) {
    static const std::string current = ".";
    return path.empty() ? current : path;
}

// Whether an entry's reported type settles what stat(2) would say: anything but a symbolic
// link (stat follows it) or an unreported type.
bool type_is_settled(unsigned char type) {
    return type != DT_UNKNOWN && type != DT_LNK;
}

std::string join(const std::string& base, std::string_view name) {
    std::string path = base;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// Walks the file system depth-first with an explicit stack, so deep trees cost heap, not stack.
class Walker {
  public:
    explicit Walker(const Pattern& pattern)
        : pattern_(pattern),
          may_repeat_(std::ranges::count(pattern.components, Component::Kind::Recursive,
                                         &Component::kind) > 1) {}

    std::vector<GlobMatch> run() {
        stack_.push_back({pattern_.absolute ? "/" : "", 0, kNoNode});
        while (!stack_.empty()) {
            State state = std::move(stack_.back());
            stack_.pop_back();
            step(state);
        }
        return std::move(results_);
    }

  private:
    static constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

    struct State {
        std::string path;
        std::size_t component = 0;
        std::size_t chain = kNoNode;  // last directory `**` expanded on the way here
        // What the directory listing that produced `path` said it is; a settled type spares
        // a stat(2) of every file the pattern matches.
        unsigned char type = DT_UNKNOWN;
    };

    // A directory that `**` expanded, linked to the one expanded before it on the same walk.
    struct Node {
        dev_t device = 0;
        ino_t inode = 0;
        std::size_t parent = kNoNode;
    };

    void step(const State& state) {
        // With two `**` or more, the same path can be reached at the same component along
        // different splits; handling it once keeps the work bounded and the results free of
        // repeats. With one, every path is reached at most once at each component.
        if (may_repeat_) {
            std::string key = state.path;
            key.push_back('\0');
            key.append(std::to_string(state.component));
            if (!seen_.insert(std::move(key)).second) return;
        }

        if (state.component == pattern_.components.size()) {
            if (state.path.empty()) return;
            bool exists = true;
            bool directory = state.type == DT_DIR;
            if (!type_is_settled(state.type)) {
                const auto info = stat_path(state.path);
                exists = info.has_value();
                directory = is_directory(info);
            }
            if (exists && (!pattern_.must_be_directory || directory)) {
                results_.push_back({state.path, state.type == DT_REG});
            }
            return;
        }

        const Component& component = pattern_.components[state.component];
        if (component.kind == Component::Kind::Literal) {
            stack_.push_back({join(state.path, component.text), state.component + 1, state.chain});
            return;
        }
        std::vector<State> next;
        if (component.kind == Component::Kind::Recursive) {
            const auto info = stat_path(on_disk(state.path));
            if (!is_directory(info)) return;
            next.push_back({state.path, state.component + 1, state.chain, DT_DIR});
            // A directory already expanded on this walk (a link back up the tree) is not
            // expanded again, so link cycles end.
            if (!on_chain(state.chain, *info)) {
                nodes_.push_back({info->st_dev, info->st_ino, state.chain});
                const std::size_t node = nodes_.size() - 1;
                for (const DirectoryEntry& entry : listing(state.path)) {
                    std::string child = join(state.path, entry.name);
                    const bool directory = type_is_settled(entry.type)
                                               ? entry.type == DT_DIR
                                               : is_directory(stat_path(child));
                    if (directory)
                        next.push_back({std::move(child), state.component, node, DT_DIR});
                }
            }
        } else {
            // Anything but a directory lists nothing.
            for (const DirectoryEntry& entry : listing(state.path)) {
                if (component.matches(decode(entry.name).chars)) {
                    next.push_back({join(state.path, entry.name), state.component + 1, state.chain,
                                    entry.type});
                }
            }
        }
        for (auto it = next.rbegin(); it != next.rend(); ++it) stack_.push_back(std::move(*it));
    }

    // The entries of the directory at `path`. `**` lists a directory and then matches the
    // pattern's next component in that same directory first, so the last listing is kept.
    const std::vector<DirectoryEntry>& listing(const std::string& path) {
        if (!listed_ || listed_path_ != path) {
            listed_entries_ = list_directory(on_disk(path));
            listed_path_ = path;
            listed_ = true;
        }
        return listed_entries_;
    }

    bool on_chain(std::size_t node, const struct stat& info) const {
        for (; node != kNoNode; node = nodes_[node].parent) {
            if (nodes_[node].device == info.st_dev && nodes_[node].inode == info.st_ino) {
                return true;
            }
        }
        return false;
    }

    const Pattern& pattern_;
    const bool may_repeat_;
    std::vector<State> stack_;
    std::vector<Node> nodes_;
    std::unordered_set<std::string> seen_;
    std::vector<GlobMatch> results_;
    bool listed_ = false;
    std::string listed_path_;
    std::vector<DirectoryEntry> listed_entries_;
};

}  // namespace

std::string GlobError::display() const {
    return "Pattern syntax error near position " + std::to_string(position) + ": " + message;
}

std::expected<std::vector<GlobMatch>, GlobError> match_glob(std::string_view pattern) {
    auto parsed = parse_pattern(pattern);
    if (!parsed) return std::unexpected(parsed.error());
    // No path can hold a NUL byte: such a pattern matches nothing, found without a walk.
    if (!can_name_file(pattern)) return std::vector<GlobMatch>{};
    return Walker(*parsed).run();
}

std::expected<std::vector<std::string>, GlobError> expand_glob(std::string_view pattern) {
    auto matches = match_glob(pattern);
    if (!matches) return std::unexpected(std::move(matches.error()));
    std::vector<std::string> paths;
    paths.reserve(matches->size());
    for (GlobMatch& match : *matches) paths.push_back(std::move(match.path));
    return paths;
}

}  // namespace tarvix
