#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "core/src/yaml/yaml_events.hpp"

namespace tarvix {

// Most events and scalar bytes that replaying aliases may produce while reading one document;
// these bound "billion laughs" inputs.
inline constexpr std::size_t kMaxReplayedEvents = 2'000'000;
inline constexpr std::size_t kMaxReplayedBytes = std::size_t{32} << 20;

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
