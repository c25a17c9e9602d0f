/*
 * Maps each key and value of one YAML document to its span in the source text, and answers which
 * span a key path names or which path holds a given place. Builder walks the event list once,
 * recursively, appending a Node per mapping entry or sequence item to the index's node vector and
 * each key's text to one shared string, linking siblings through first_child and next_sibling.
 * lay_out_children then packs every node's children side by side in one array, so an item is
 * reached by its index without walking a list. Spans come from event marks where an event's text
 * reads exactly as written, and otherwise from scanning the text through a Lines cursor that is
 * cheapest when offsets are asked for in increasing order.
 */
#include "core/src/yaml/positions.hpp"

#include <algorithm>

namespace tarvix {

namespace {

// Clamps to one below UINT32_MAX, so a narrowed node number or key offset never equals kNone;
// larger values saturate instead of wrapping.
std::uint32_t narrow(std::size_t value) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(value, UINT32_MAX - 1));
}

// A UTF-8 continuation byte (10xxxxxx); every other byte starts a code point, which is how columns
// are counted throughout.
bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Byte offsets of the starts of the text's lines, and the conversions between those and
// 0-based line and code-point column.
// Conversions between byte offsets and 0-based lines and code-point columns. Values are asked
// for in document order, so a cursor moves forward from line to line; only a step back starts
// again from the top.
class Lines {
  public:
    // Only a view is kept, so the text must outlive the Lines; line_ and line_start_ are mutable
    // so the const queries can move the cursor.
    explicit Lines(std::string_view text) : text_(text) {}

    // The byte offset of a 0-based line and column; the line's end when the column is past it.
    std::size_t offset(std::size_t line, std::size_t column) const {
        // A line past the last one maps to the text's end.
        if (!seek_line(line)) return text_.size();
        std::size_t at = line_start_;
        // A leading byte order mark is not a column.
        if (line == 0 && text_.starts_with("\xEF\xBB\xBF")) at = 3;
        // Steps one code point per column and never crosses the newline; e.g. column 2 of "é=1"
        // stops at byte 3, the '1'.
        for (std::size_t c = 0; c < column && at < text_.size() && text_[at] != '\n'; ++c) {
            ++at;
            while (at < text_.size() && continuation(static_cast<unsigned char>(text_[at]))) ++at;
        }
        return at;
    }

    // The 1-based line and column of a byte offset, counted from the line start.
    std::pair<std::uint32_t, std::uint32_t> place(std::size_t offset) const {
        offset = std::min(offset, text_.size());
        if (offset < line_start_) reset();
        while (true) {
            const std::size_t end = text_.find('\n', line_start_);
            // A newline at or after the offset ends the search, so the newline byte itself belongs
            // to the line it closes.
            if (end == std::string_view::npos || end >= offset) break;
            line_start_ = end + 1;
            ++line_;
        }
        std::size_t at = line_start_;
        // Columns on the first line are counted after the byte order mark, as in offset().
        if (line_ == 0 && text_.starts_with("\xEF\xBB\xBF") && offset >= 3) at = 3;
        std::size_t column = 0;
        // Counts lead bytes in [at, offset): offset 4 in "aé b" sees 'a', é's lead byte and the
        // space, so column 3, returned as 4.
        for (; at < offset; ++at) {
            if (!continuation(static_cast<unsigned char>(text_[at]))) ++column;
        }
        return {narrow(line_ + 1), narrow(column + 1)};
    }

    std::string_view text() const { return text_; }

  private:
    void reset() const {
        line_ = 0;
        line_start_ = 0;
    }

    // Moves the cursor to the start of `line`; false when the text has fewer lines.
    bool seek_line(std::size_t line) const {
        // Moving back has no shortcut: the cursor starts over from the first line.
        if (line < line_) reset();
        while (line_ < line) {
            const std::size_t end = text_.find('\n', line_start_);
            // The cursor stays on the last line it reached, which is still a valid position for
            // later calls.
            if (end == std::string_view::npos) return false;
            line_start_ = end + 1;
            ++line_;
        }
        return true;
    }

    std::string_view text_;
    mutable std::size_t line_ = 0;
    mutable std::size_t line_start_ = 0;
};

// Counts code points by their lead bytes, the same rule Lines::place uses for columns.
std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if (!continuation(static_cast<unsigned char>(c))) ++count;
    }
    return count;
}

// A plain scalar on one line reads exactly as written, so the event alone gives its span.
bool spans_itself(const YamlEvent& event) {
    return event.kind == YamlEventKind::Scalar && event.plain && event.tag.empty() &&
           event.text.find('\n') == std::string_view::npos;
}

// One past the last byte of the scalar that starts at `begin`, read from the text itself.
std::size_t scalar_end(std::string_view text, std::size_t begin, const YamlEvent& event) {
    // A start at or past the end gives an empty span.
    if (begin >= text.size()) return begin;
    const char first = text[begin];
    if (first == '"') {
        // A backslash skips the next byte, so an escaped quote does not end the scalar; an
        // unclosed one runs to the text's end.
        for (std::size_t i = begin + 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return text.size();
    }
    if (first == '\'') {
        for (std::size_t i = begin + 1; i < text.size(); ++i) {
            if (text[i] != '\'') continue;
            // Two single quotes are one escaped quote inside the scalar, not its end.
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;
                continue;
            }
            return i + 1;
        }
        return text.size();
    }
    // A one-line plain scalar whose text matches the source at `begin` ends right after those
    // bytes.
    if (event.plain && event.text.find('\n') == std::string_view::npos &&
        text.substr(begin, event.text.size()) == event.text) {
        return begin + event.text.size();
    }
    // A block scalar's header, a multi-line plain scalar's first line, a tagged value: the rest
    // of the line, less a comment and trailing blanks.
    std::size_t end = std::min(text.find('\n', begin), text.size());
    // Only " #" starts a comment, so a '#' directly after a character stays part of the value.
    const std::size_t comment = text.substr(begin, end - begin).find(" #");
    if (comment != std::string_view::npos) end = begin + comment;
    // Trailing spaces, tabs and carriage returns are dropped, so a CRLF line ends at its last
    // visible character.
    while (end > begin &&
           (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) {
        --end;
    }
    return end;
}

bool holds(const TextSpan& span, std::uint32_t line, std::uint32_t column) {
    // Both ends count as inside: a place at end_column, just past the last character, still
    // matches, so a cursor right after a value finds it.
    const bool after_start = line > span.line || (line == span.line && column >= span.column);
    const bool before_end =
        line < span.end_line || (line == span.end_line && column <= span.end_column);
    return after_start && before_end;
}

}  // namespace

// Fills the index's borrowed node vector and key string in one recursive pass; it must not outlive
// the events or the text it reads.
class PositionIndex::Builder {
  public:
    Builder(const YamlEvents& events, std::string_view text, std::vector<Node>& nodes,
            std::string& keys)
        : events_(events), lines_(text), nodes_(nodes), keys_(keys) {}

    // The node whose value starts at event `pos`; returns the event after that value. Nesting
    // is bounded by the reader's depth limit, so the recursion is too.
    std::size_t value(std::size_t pos, std::uint32_t node) {
        const YamlEvent& event = events_[pos];
        // Every value first gets a one-column span at its event; aliases and unknown kinds keep
        // it, scalars replace it and collections widen it in close().
        nodes_[node].value_span = at_event(event, 1);
        switch (event.kind) {
            case YamlEventKind::Scalar:
                nodes_[node].value_span = scalar_span(event);
                return pos + 1;
            case YamlEventKind::Alias: return pos + 1;
            case YamlEventKind::SequenceStart: {
                std::size_t at = pos + 1;
                std::uint32_t last = kNone;
                // Each item becomes a child holding its 0-based index; the loop stops at
                // SequenceEnd or when the events run out.
                for (std::uint32_t index = 0;
                     at < events_.size() && events_[at].kind != YamlEventKind::SequenceEnd;
                     ++index) {
                    const std::uint32_t child = add(node, last);
                    nodes_[child].is_item = true;
                    nodes_[child].index = index;
                    last = child;
                    // value returns the event after the item, so a nested collection is passed
                    // over whole.
                    at = value(at, child);
                }
                close(node, at);
                // Past the SequenceEnd event.
                return at + 1;
            }
            case YamlEventKind::MappingStart: {
                std::size_t at = pos + 1;
                std::uint32_t last = kNone;
                while (at < events_.size() && events_[at].kind != YamlEventKind::MappingEnd) {
                    const YamlEvent& key = events_[at];
                    // A key must be a scalar with an event after it; otherwise the key and its
                    // value are passed over with no node made.
                    if (key.kind != YamlEventKind::Scalar || at + 1 >= events_.size()) {
                        // A key that is itself a collection: nothing looks it up.
                        at = skip(skip(at));
                        continue;
                    }
                    const std::uint32_t child = add(node, last);
                    last = child;
                    nodes_[child].has_key = true;
                    // The key's bytes are copied into keys_ and kept as offset and size, since
                    // keys_ may grow and move.
                    nodes_[child].key_start = narrow(keys_.size());
                    nodes_[child].key_size = narrow(key.text.size());
                    keys_.append(key.text);
                    nodes_[child].key_span = scalar_span(key);
                    // The value's event follows its key's event.
                    at = value(at + 1, child);
                }
                close(node, at);
                return at + 1;
            }
            default: return pos + 1;
        }
    }

  private:
    static TextSpan at_event(const YamlEvent& event, std::size_t width) {
        const auto line = narrow(event.mark.line + 1);
        const auto column = narrow(event.mark.column + 1);
        // Marks are 0-based and spans 1-based with an exclusive end: width 1 at mark column 2
        // gives columns 3 to 4.
        return {line, column, line, narrow(event.mark.column + 1 + width)};
    }

    TextSpan scalar_span(const YamlEvent& event) const {
        if (spans_itself(event)) return at_event(event, code_point_count(event.text));
        // Otherwise the written form is measured in the text, from the mark's byte offset.
        const std::size_t begin = lines_.offset(event.mark.line, event.mark.column);
        return span(begin, scalar_end(lines_.text(), begin, event));
    }

    std::size_t skip(std::size_t pos) const {
        // One value forward: a collection start jumps to its node_end(), any other event is a
        // single step.
        if (pos >= events_.size()) return pos;
        const YamlEvent& event = events_[pos];
        if (event.kind == YamlEventKind::SequenceStart ||
            event.kind == YamlEventKind::MappingStart) {
            return event.node_end();
        }
        return pos + 1;
    }

    // A collection spans from its start to where its last entry ends.
    void close(std::uint32_t node, std::size_t end_event) {
        TextSpan& own = nodes_[node].value_span;
        std::uint32_t child = nodes_[node].first_child;
        std::uint32_t last = kNone;
        while (child != kNone) {
            last = child;
            child = nodes_[child].next_sibling;
        }
        // With children, the collection ends where its last child's value ends, found by walking
        // the sibling list.
        if (last != kNone) {
            own.end_line = nodes_[last].value_span.end_line;
            own.end_column = nodes_[last].value_span.end_column;
        } else if (end_event < events_.size()) {
            const YamlMark mark = events_[end_event].mark;
            const std::size_t end = lines_.offset(mark.line, mark.column);
            const auto [line, column] = lines_.place(end + 1);
            own.end_line = line;
            own.end_column = column;
        }
    }

    std::uint32_t add(std::uint32_t parent, std::uint32_t previous) {
        // The new node's number is its place in nodes_; the previous sibling, or the parent when
        // there is none, links to it.
        const auto child = narrow(nodes_.size());
        nodes_.emplace_back();
        nodes_.back().parent = parent;
        if (previous == kNone) {
            nodes_[parent].first_child = child;
        } else {
            nodes_[previous].next_sibling = child;
        }
        return child;
    }

    TextSpan span(std::size_t begin, std::size_t end) const {
        const auto [line, column] = lines_.place(begin);
        // An end before the begin is raised to it, so a span never runs backwards.
        const auto [end_line, end_column] = lines_.place(std::max(begin, end));
        return {line, column, end_line, end_column};
    }

    const YamlEvents& events_;
    Lines lines_;
    std::vector<Node>& nodes_;
    std::string& keys_;
};

TextSpan span_at(const TextError& error) {
    // An error with no place gives the default 1:1 span.
    if (!error.place) return {};
    const auto line = static_cast<std::uint32_t>(error.place->line);
    const auto column = static_cast<std::uint32_t>(error.place->column);
    return {line, column, line, column};
}

PositionIndex PositionIndex::build(const YamlEvents& events, std::string_view text) {
    PositionIndex index;
    // No events leave nodes_ empty, and every lookup then returns a default span.
    if (events.size() == 0) return index;
    // Each node is made for a distinct value event, so there are at most as many nodes as events.
    index.nodes_.reserve(events.size());
    // Node 0 is the document's root; its value is event 0.
    index.nodes_.emplace_back();
    Builder builder(events, text, index.nodes_, index.keys_);
    builder.value(0, 0);
    index.lay_out_children();
    return index;
}

void PositionIndex::lay_out_children() {
    const std::size_t count = nodes_.size();
    child_count_.assign(count, 0);
    // Node 0 has no parent, so counting starts at 1.
    for (std::size_t i = 1; i < count; ++i) ++child_count_[nodes_[i].parent];
    child_start_.assign(count, 0);
    // Prefix sums of the counts: counts 2,1,0,0 give starts 0,2,3,3 and three slots in children_.
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < count; ++i) {
        child_start_[i] = next;
        next += child_count_[i];
    }
    children_.assign(next, 0);
    std::vector<std::uint32_t> filled(count, 0);
    // Nodes are made in document order, so each node's children arrive in their order.
    for (std::size_t i = 1; i < count; ++i) {
        const std::uint32_t parent = nodes_[i].parent;
        children_[child_start_[parent] + filled[parent]++] = static_cast<std::uint32_t>(i);
    }
}

std::uint32_t PositionIndex::child(std::uint32_t node, const PathStep& step) const {
    const std::uint32_t start = child_start_[node];
    const std::uint32_t count = child_count_[node];
    // An index step reads its slot directly; children of a mapping are not items, so an index into
    // a mapping finds nothing.
    if (step.is_index) {
        if (step.index < count && nodes_[children_[start + step.index]].is_item) {
            return children_[start + step.index];
        }
        return kNone;
    }
    // A key step scans in document order, so with duplicate keys the first wins.
    for (std::uint32_t i = 0; i < count; ++i) {
        const Node& candidate = nodes_[children_[start + i]];
        if (candidate.has_key && key_of(candidate) == step.key) return children_[start + i];
    }
    return kNone;
}

TextSpan PositionIndex::reached(std::uint32_t node) const {
    const Node& found = nodes_[node];
    // The root has no key, so reaching only it gives the document's own value span.
    return found.has_key ? found.key_span : found.value_span;
}

TextSpan PositionIndex::find(const std::vector<PathStep>& path, bool at_key) const {
    if (nodes_.empty()) return {};
    std::uint32_t node = 0;
    for (const PathStep& step : path) {
        const std::uint32_t next = child(node, step);
        // Stops at the deepest node matched so far and reports where it stands.
        if (next == kNone) return reached(node);
        node = next;
    }
    const Node& found = nodes_[node];
    return at_key && found.has_key ? found.key_span : found.value_span;
}

TextSpan PositionIndex::find(std::string_view pattern, std::uint32_t index,
                             std::uint32_t index2) const {
    if (nodes_.empty()) return {};
    std::uint32_t node = 0;
    std::size_t used = 0;
    while (!pattern.empty()) {
        const std::size_t dot = pattern.find('.');
        const std::string_view part = pattern.substr(0, dot);
        pattern = dot == std::string_view::npos ? std::string_view{} : pattern.substr(dot + 1);
        // Empty parts, from doubled, leading or trailing dots, are skipped.
        if (part.empty()) continue;
        // The first '#' takes `index` and every later one `index2`: "metrics.#.expr" with index 2
        // steps to key metrics, item 2, key expr.
        const PathStep step = part == "#" ? PathStep{{}, used++ == 0 ? index : index2, true}
                                          : PathStep{part, 0, false};
        const std::uint32_t next = child(node, step);
        if (next == kNone) return reached(node);
        node = next;
    }
    // Always the value span; there is no at_key choice here.
    return nodes_[node].value_span;
}

std::vector<PathStep> PositionIndex::path_at(std::uint32_t line, std::uint32_t column) const {
    std::vector<PathStep> path;
    if (nodes_.empty()) return path;
    std::uint32_t node = 0;
    while (true) {
        std::uint32_t child = nodes_[node].first_child;
        std::uint32_t inside = kNone;
        // Siblings are tried in document order and the first whose key or value span holds the
        // place is entered.
        for (; child != kNone; child = nodes_[child].next_sibling) {
            const Node& candidate = nodes_[child];
            if ((candidate.has_key && holds(candidate.key_span, line, column)) ||
                holds(candidate.value_span, line, column)) {
                inside = child;
                break;
            }
        }
        // The path ends at the deepest entry holding the place; a place outside every entry gives
        // an empty path.
        if (inside == kNone) return path;
        const Node& entry = nodes_[inside];
        path.push_back(entry.is_item ? PathStep{{}, entry.index, true}
                                     : PathStep{key_of(entry), 0, false});
        node = inside;
    }
}

std::vector<PathStep> parse_path(std::string_view pattern, std::uint32_t index,
                                 std::uint32_t index2) {
    std::vector<PathStep> path;
    std::size_t used = 0;
    while (!pattern.empty()) {
        const std::size_t dot = pattern.find('.');
        const std::string_view part = pattern.substr(0, dot);
        // The same splitting as find(pattern): "a..#" gives key a, then item `index`, with the
        // empty part dropped.
        if (part == "#") {
            path.push_back({{}, used++ == 0 ? index : index2, true});
        } else if (!part.empty()) {
            path.push_back({part, 0, false});
        }
        // A pattern with no further dot is finished after this part.
        if (dot == std::string_view::npos) break;
        pattern.remove_prefix(dot + 1);
    }
    return path;
}

}  // namespace tarvix
