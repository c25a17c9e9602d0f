#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "read_error.hpp"

namespace tarvix {

// Deepest nesting of sequences and mappings a document may have.
inline constexpr std::size_t kMaxYamlDepth = 128;
// Most %TAG directives a text may hold.
inline constexpr std::size_t kMaxTagDirectives = 256;
// Most events and scalar bytes that replaying aliases may produce while reading one document;
// these bound "billion laughs" inputs.
inline constexpr std::size_t kMaxReplayedEvents = 2'000'000;
inline constexpr std::size_t kMaxReplayedBytes = std::size_t{32} << 20;

// A place in the YAML text, 0-based as libyaml reports it.
struct YamlMark {
    std::size_t line = 0;
    std::size_t column = 0;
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
    // One number read under two names, by kind (node_end, alias_target); 0 while a start
    // event's node is still open.
    std::size_t link = 0;
    // Scalar text (NUL bytes kept).
    std::string_view text;
    // The resolved tag ("tag:yaml.org,2002:str", "!local"), empty when none was written.
    std::string_view tag;

    // A scalar or start event: the index one past the node's last event (a scalar's own index
    // + 1, a start event's matching end + 1), where the next sibling starts.
    std::size_t node_end() const { return link; }
    // An alias: the index of the anchored node's first event.
    std::size_t alias_target() const { return link; }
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
std::expected<YamlEvents, std::string> read_yaml_events(std::string_view text);

// An empty plain scalar without a tag, as left by a key followed by nothing.
bool is_left_empty(const YamlEvent& event);
// An unquoted null scalar: empty, `~`, `null`, `Null` or `NULL`.
bool is_null(const YamlEvent& event);
// The event's value under the YAML 1.2 core schema; quoted scalars and `!!str` are strings.
// A sequence or mapping start describes itself. The text stays borrowed from `event`.
Unexpected scalar_value(const YamlEvent& event);

// Where there is no position to show (line 1 column 1), nothing; else " at line L column C".
std::string position_suffix(YamlMark mark);

// A failure met while walking events, with the place of the event where it arose.
struct YamlCursorError {
    std::string message;
    YamlMark mark;
};

// One event as met while walking: an alias shows the anchored node's event at the alias's place.
struct YamlNode {
    const YamlEvent* event;
    YamlMark mark;

    const YamlEvent& operator*() const { return *event; }
    const YamlEvent* operator->() const { return event; }
};

// Walks the events in document order, replaying the anchored node in place of each alias.
// Replay is lazy, so a reader that stops at the first bad value stops the expansion too.
class YamlCursor {
  public:
    explicit YamlCursor(const YamlEvents& events);

    // The next event, never an alias; fails once replay exceeds its limits or the events run out.
    std::expected<YamlNode, YamlCursorError> next();

    const YamlEvents& events() const { return events_; }

  private:
    // A run of events still to walk; `alias` is where a replayed run was referred to.
    struct Span {
        std::size_t pos;
        std::size_t end;
        YamlMark alias;
    };

    const YamlEvents& events_;
    std::vector<Span> spans_;
    std::size_t replayed_events_ = 0;
    std::size_t replayed_bytes_ = 0;
};

}  // namespace tarvix
