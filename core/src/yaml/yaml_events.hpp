#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

// Deepest nesting of sequences and mappings a document may have.
inline constexpr std::size_t kMaxYamlDepth = 128;
// Most %TAG directives a text may hold.
inline constexpr std::size_t kMaxTagDirectives = 256;

// A place in the YAML text, 0-based as libyaml reports it.
struct YamlMark {
    std::size_t line = 0;
    std::size_t column = 0;
};

// A reading error: its message, and the first place the message names, kept as data so that a
// finding can show the place apart without reading the message back.
struct TextError {
    // A 1-based line and column, and where their phrase " at line L column C" stands in the
    // message.
    struct Place {
        std::size_t line = 0;
        std::size_t column = 0;
        std::size_t at = 0;
        std::size_t size = 0;
    };

    std::string message;
    std::optional<Place> place;

    TextError() = default;
    explicit TextError(std::string text) : message(std::move(text)) {}

    // Appends " at line L column C" for `mark`, nothing at the origin (line 1 column 1, where
    // there is no position to show); the first one appended is `place`.
    void add_position(YamlMark mark);
    // The message without the phrase of `place`, which says nothing a finding's place does not.
    std::string message_without_place() const;
};

enum class YamlEventKind : std::uint8_t {
    Scalar,
    SequenceStart,
    SequenceEnd,
    MappingStart,
    MappingEnd,
    Alias,
};

struct YamlEvent {
    YamlEventKind kind = YamlEventKind::Scalar;
    // A plain scalar: not quoted, literal or folded.
    bool plain = false;
    YamlMark mark;
    // Scalar text (NUL bytes kept).
    std::string_view text;
    // The resolved tag ("tag:yaml.org,2002:str", "!local"), empty when none was written.
    std::string_view tag;

    // A scalar or start event: the index one past the node's last event (a scalar's own index
    // + 1, a start event's matching end + 1), where the next sibling starts.
    std::size_t node_end() const { return index_; }
    // An alias: the index of the anchored node's first event.
    std::size_t alias_target() const { return index_; }

  private:
    friend class YamlEventCollector;

    // node_end() or alias_target() by kind, one field so that an event stays 64 bytes; 0 while
    // a start event's node is still open (its end not met yet).
    std::size_t index_ = 0;
};

// The events of one document. Scalar texts and tags are views into a few blocks of text the
// events share (almost always one, the size of the document), so reading a document costs no
// allocation per event.
class YamlEvents {
  public:
    YamlEvents(std::vector<YamlEvent> events, std::vector<std::unique_ptr<char[]>> texts)
        : events_(std::move(events)), texts_(std::move(texts)) {}

    std::size_t size() const { return events_.size(); }
    const YamlEvent& operator[](std::size_t index) const { return events_[index]; }
    const YamlEvent& front() const { return events_.front(); }
    auto begin() const { return events_.begin(); }
    auto end() const { return events_.end(); }

    // How many entries the sequence or mapping that `start` opens holds (a mapping's keys and
    // values both count); `start` must be one of these events. An alias counts as one entry.
    std::size_t entry_count(const YamlEvent& start) const;

  private:
    std::vector<YamlEvent> events_;
    std::vector<std::unique_ptr<char[]>> texts_;
};

// The events of the root node of a single-document YAML text, each alias linked to the node it
// stands for. The whole text is parsed first, so a syntax error anywhere wins. Fails with the
// composed syntax error, a nesting, directive or anchor error, or a whole-document error
// ("EOF while parsing a value", more than one document).
std::expected<YamlEvents, TextError> read_yaml_events(std::string_view text);

}  // namespace tarvix
