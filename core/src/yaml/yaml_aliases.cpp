/*
 * YamlCursor walks the collected events through a stack of spans. The bottom span covers the whole
 * document, and each alias pushes a span over its anchored node. That span runs from
 * alias_target() to that event's node_end(), so aliases met inside a replay nest further spans.
 * Exhausted spans are popped before each read, resuming the enclosing run just past the alias.
 */
#include "core/src/yaml/yaml_aliases.hpp"

#include <string>

namespace tarvix {

YamlCursor::YamlCursor(const YamlEvents& events)
    : events_(events), spans_{{0, events.size(), {}}} {}

std::expected<YamlNode, YamlCursorError> YamlCursor::next() {
    while (!spans_.empty() && spans_.back().pos == spans_.back().end) spans_.pop_back();
    if (spans_.empty()) {
        return std::unexpected(YamlCursorError{"unexpected end of YAML events", {}});
    }
    const YamlEvent* event = &events_[spans_.back().pos++];
    YamlNode node{event, event->mark};
    if (event->kind == YamlEventKind::Alias) {
        const std::size_t target = event->alias_target();
        spans_.push_back({target, events_[target].node_end(), event->mark});
        // The node keeps the alias's mark, so errors point at the alias, not the anchor.
        node.event = &events_[spans_.back().pos++];
    }
    // More than one span means a replay is open; each replayed event and its text bytes count, and
    // the error names the outermost alias, `spans_[1]`.
    if (spans_.size() > 1) {
        ++replayed_events_;
        replayed_bytes_ += node->text.size();
        if (replayed_events_ > kMaxReplayedEvents || replayed_bytes_ > kMaxReplayedBytes) {
            return std::unexpected(YamlCursorError{
                "aliases expand to more than " + std::to_string(kMaxReplayedEvents) +
                    " events or " + std::to_string(kMaxReplayedBytes >> 20) + " MiB of text",
                spans_[1].alias});
        }
    }
    return node;
}

}  // namespace tarvix
