// Places in a file's text: spans, and the span of each key path of a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/yaml/yaml_events.hpp"

namespace tarvix {

// A stretch of a file's text, 1-based, as editors and compilers show it; columns count code
// points. The end is exclusive: a one-character value at column 3 ends at column 4.
struct TextSpan {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    std::uint32_t end_line = 1;
    std::uint32_t end_column = 1;
    friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// A reading error's place as a span of no width; the default span when it names no place.
TextSpan span_at(const TextError& error);

// One step of a key path: a mapping key, or an item's place in a sequence.
struct PathStep {
    std::string_view key;
    std::uint32_t index = 0;
    bool is_index = false;
};

// Where each key and value of one YAML document stands in its text. Built only for the checks
// that report positions; the ordinary readers never build one.
class PositionIndex {
  public:
    PositionIndex() = default;
    static PositionIndex build(const YamlEvents& events, std::string_view text);

    // The span of the value at `path`. Where the path leaves the document, the span of the key
    // of the deepest entry it reaches (the whole document's start when it reaches none).
    // With `at_key`, the key of the entry `path` names (an item's value when it has no key).
    TextSpan find(const std::vector<PathStep>& path, bool at_key = false) const;
    // The same for a path written as `parse_path` reads it, without building the path.
    TextSpan find(std::string_view pattern, std::uint32_t index, std::uint32_t index2 = 0) const;
    bool empty() const { return nodes_.empty(); }

    // The entry whose key or value span holds the place, deepest first, as its path; empty
    // when nothing holds it. `line` and `column` are 1-based.
    std::vector<PathStep> path_at(std::uint32_t line, std::uint32_t column) const;

  private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Node {
        // The key's place in `keys_`.
        std::uint32_t key_start = 0;
        std::uint32_t key_size = 0;
        std::uint32_t index = 0;
        bool is_item = false;
        bool has_key = false;
        std::uint32_t parent = kNone;
        std::uint32_t first_child = kNone;
        std::uint32_t next_sibling = kNone;
        TextSpan key_span;
        TextSpan value_span;
    };
    class Builder;
    // The child of `node` that `step` names, or kNone.
    std::uint32_t child(std::uint32_t node, const PathStep& step) const;
    TextSpan reached(std::uint32_t node) const;
    // Fills `children_`: each node's children side by side from `child_start_`, in order, so
    // that an item is found by its index at once.
    void lay_out_children();

    std::string_view key_of(const Node& node) const {
        return std::string_view(keys_).substr(node.key_start, node.key_size);
    }

    std::vector<Node> nodes_;
    // Every key's text, one after another.
    std::string keys_;
    std::vector<std::uint32_t> child_start_;
    std::vector<std::uint32_t> child_count_;
    std::vector<std::uint32_t> children_;
};

// Reads a key path written as text: "metrics.#.expr" with `#` standing for each index in turn.
std::vector<PathStep> parse_path(std::string_view pattern, std::uint32_t index = 0,
                                 std::uint32_t index2 = 0);

}  // namespace tarvix
