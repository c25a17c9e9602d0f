#include "core/src/yaml/yaml_events.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/src/yaml/yaml_memory.hpp"

namespace tarvix {
namespace {

// Owns one libyaml parser for the duration of a read.
class Parser {
  public:
    explicit Parser(std::string_view text) {
        ready_ = yaml_parser_initialize(&parser_) != 0;
        if (!ready_) return;
        // The encoding is left to detection: that is what skips a leading byte order mark
        // without counting it as a column of the first line.
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~Parser() {
        if (ready_) yaml_parser_delete(&parser_);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool ready() const { return ready_; }
    yaml_parser_t& get() { return parser_; }

  private:
    yaml_parser_t parser_{};
    bool ready_ = false;
};

// Owns one parsed event, releasing libyaml's buffers on every path out.
struct Event {
    yaml_event_t event;  // yaml_parser_parse clears it before anything else
    bool filled = false;
    ~Event() {
        if (filled) yaml_event_delete(&event);
    }
};

YamlMark mark_of(const yaml_mark_t& mark) {
    return {mark.line, mark.column};
}

bool is_origin(YamlMark mark) {
    return mark.line == 0 && mark.column == 0;
}

// The parser's problem, then its position (or byte offset), then its context and the context's
// position when that adds anything.
TextError syntax_error(const yaml_parser_t& parser) {
    TextError out;
    if (parser.problem != nullptr) {
        out.message = parser.problem;
    } else if (parser.error == YAML_MEMORY_ERROR) {
        out.message = "out of memory while parsing YAML";
    } else {
        out.message = "malformed YAML";
    }
    const YamlMark problem = mark_of(parser.problem_mark);
    // Reader errors (bad characters) carry a byte offset instead of a mark.
    const std::size_t offset =
        parser.error == YAML_READER_ERROR ? parser.problem_offset : parser.problem_mark.index;
    if (!is_origin(problem)) {
        out.add_position(problem);
    } else if (offset != 0) {
        out.message += " at position " + std::to_string(offset);
    }
    if (parser.context != nullptr) {
        out.message += ", ";
        out.message += parser.context;
        const YamlMark context = mark_of(parser.context_mark);
        const bool same = context.line == problem.line && context.column == problem.column;
        if (!same) out.add_position(context);
    }
    return out;
}

std::string_view text_of(const yaml_char_t* text) {
    return text == nullptr ? std::string_view{} : reinterpret_cast<const char*>(text);
}

}  // namespace

// Collects the first document's events, pairing starts with ends and aliases with anchors.
class YamlEventCollector {
  public:
    explicit YamlEventCollector(std::size_t text_size) : block_size_(text_size + 64) {
        // About one event per dozen bytes of a typical model file.
        events_.reserve(text_size / 12 + 16);
    }

    std::optional<TextError> add(const yaml_event_t& event) {
        switch (event.type) {
            case YAML_SCALAR_EVENT: {
                const auto& scalar = event.data.scalar;
                YamlEvent& added = push(YamlEventKind::Scalar, event, text_of(scalar.tag));
                added.plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
                added.text = keep({reinterpret_cast<const char*>(scalar.value), scalar.length});
                added.index_ = events_.size();
                anchor(text_of(scalar.anchor));
                return std::nullopt;
            }
            case YAML_SEQUENCE_START_EVENT:
                open(YamlEventKind::SequenceStart, event, text_of(event.data.sequence_start.anchor),
                     text_of(event.data.sequence_start.tag));
                return std::nullopt;
            case YAML_MAPPING_START_EVENT:
                open(YamlEventKind::MappingStart, event, text_of(event.data.mapping_start.anchor),
                     text_of(event.data.mapping_start.tag));
                return std::nullopt;
            case YAML_SEQUENCE_END_EVENT:
                close(YamlEventKind::SequenceEnd, event);
                return std::nullopt;
            case YAML_MAPPING_END_EVENT:
                close(YamlEventKind::MappingEnd, event);
                return std::nullopt;
            case YAML_ALIAS_EVENT: return alias(event);
            default: return std::nullopt;
        }
    }

    YamlEvents take() { return YamlEvents(std::move(events_), std::move(blocks_)); }

  private:
    // Copies a text into the current block, or into a new one when it does not fit. Blocks
    // never move, so the views stay valid. The first block holds as many bytes as the
    // document: scalars and tags rarely add up to more.
    std::string_view keep(std::string_view text) {
        if (text.empty()) return {};
        if (text.size() > room_) {
            const std::size_t size = std::max(block_size_, text.size());
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
            free_ = blocks_.back().get();
            room_ = size;
        }
        char* at = free_;
        std::memcpy(at, text.data(), text.size());
        free_ += text.size();
        room_ -= text.size();
        return {at, text.size()};
    }

    YamlEvent& push(YamlEventKind kind, const yaml_event_t& event, std::string_view tag) {
        YamlEvent& added = events_.emplace_back();
        added.kind = kind;
        added.mark = mark_of(event.start_mark);
        added.tag = keep(tag);
        return added;
    }

    // A start event whose end has not been met yet.
    static bool still_open(const YamlEvent& event) { return event.index_ == 0; }

    void anchor(std::string_view name) {
        if (!name.empty()) anchors_.insert_or_assign(std::string(name), events_.size() - 1);
    }

    void open(YamlEventKind kind, const yaml_event_t& event, std::string_view anchor_name,
              std::string_view tag) {
        push(kind, event, tag);
        anchor(anchor_name);
        open_.push_back(events_.size() - 1);
    }

    void close(YamlEventKind kind, const yaml_event_t& event) {
        push(kind, event, {});
        if (open_.empty()) return;
        events_[open_.back()].index_ = events_.size();
        open_.pop_back();
    }

    std::optional<TextError> alias(const yaml_event_t& event) {
        const std::string_view name = text_of(event.data.alias.anchor);
        const auto found = anchors_.find(std::string(name));
        const auto fault = [&](std::string message) {
            TextError error(std::move(message));
            error.add_position(mark_of(event.start_mark));
            return error;
        };
        if (found == anchors_.end()) return fault("unknown anchor `" + std::string(name) + "`");
        // A node still open has no end yet: the alias would stand for a node containing itself.
        if (still_open(events_[found->second])) {
            return fault("alias `" + std::string(name) + "` refers to a node that contains it");
        }
        YamlEvent& added = push(YamlEventKind::Alias, event, {});
        added.index_ = found->second;
        return std::nullopt;
    }

    std::vector<YamlEvent> events_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_size_;
    char* free_ = nullptr;
    std::size_t room_ = 0;
    std::vector<std::size_t> open_;
    std::unordered_map<std::string, std::size_t> anchors_;
};

namespace {

// libyaml checks each %TAG directive against all earlier ones, so thousands of them take
// quadratic time; counting them at line starts (any YAML line break) catches that first.
std::optional<TextError> check_tag_directives(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("%TAG"); at != std::string_view::npos;
         at = text.find("%TAG", at + 1)) {
        const unsigned char before = at == 0 ? '\n' : static_cast<unsigned char>(text[at - 1]);
        // \n, \r, or the last byte of NEL (C2 85), LS (E2 80 A8) or PS (E2 80 A9).
        const bool line_start =
            before == '\n' || before == '\r' || before == 0x85 || before == 0xa8 || before == 0xa9;
        if (line_start && ++count > kMaxTagDirectives) {
            return TextError("more than " + std::to_string(kMaxTagDirectives) + " %TAG directives");
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<YamlEvents, TextError> read_yaml_events(std::string_view text) {
    if (auto fault = check_tag_directives(text)) return std::unexpected(std::move(*fault));
    // Opened before the parser and closed after it and every event are deleted.
    const YamlMemoryScope memory;
    Parser parser(text);
    if (!parser.ready()) return std::unexpected(TextError("out of memory while parsing YAML"));
    YamlEventCollector collector(text.size());
    std::size_t documents = 0;
    std::size_t depth = 0;
    std::optional<TextError> anchor_fault;
    while (true) {
        Event event;
        if (yaml_parser_parse(&parser.get(), &event.event) == 0) {
            return std::unexpected(syntax_error(parser.get()));
        }
        event.filled = true;
        const yaml_event_type_t type = event.event.type;
        if (type == YAML_STREAM_END_EVENT) break;
        if (type == YAML_DOCUMENT_START_EVENT) ++documents;
        // Every document is bounded: libyaml slows quadratically with flow nesting.
        if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
            if (++depth > kMaxYamlDepth) {
                TextError deep("nesting exceeds the depth limit of " +
                               std::to_string(kMaxYamlDepth));
                deep.add_position(mark_of(event.event.start_mark));
                return std::unexpected(std::move(deep));
            }
        } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
            --depth;
        }
        // Anchor faults and later documents wait for the end of parsing, so that a syntax error
        // anywhere still wins.
        if (documents == 1 && !anchor_fault) anchor_fault = collector.add(event.event);
    }
    if (anchor_fault) return std::unexpected(std::move(*anchor_fault));
    if (documents == 0) return std::unexpected(TextError("EOF while parsing a value"));
    if (documents > 1) {
        return std::unexpected(TextError(
            "deserializing from YAML containing more than one document is not supported"));
    }
    return collector.take();
}

std::size_t YamlEvents::entry_count(const YamlEvent& start) const {
    std::size_t count = 0;
    const std::size_t end = start.node_end() - 1;
    for (std::size_t at = static_cast<std::size_t>(&start - events_.data()) + 1; at < end;
         ++count) {
        const YamlEvent& entry = events_[at];
        const bool opens =
            entry.kind == YamlEventKind::SequenceStart || entry.kind == YamlEventKind::MappingStart;
        at = opens ? entry.node_end() : at + 1;
    }
    return count;
}

void TextError::add_position(YamlMark mark) {
    if (is_origin(mark)) return;
    const std::size_t at = message.size();
    message +=
        " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
    if (!place) place = Place{mark.line + 1, mark.column + 1, at, message.size() - at};
}

std::string TextError::message_without_place() const {
    if (!place) return message;
    std::string out = message;
    out.erase(place->at, place->size);
    return out;
}

}  // namespace tarvix
