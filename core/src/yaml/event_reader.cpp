/*
 * Thin helpers shared by event readers: next() turns a cursor failure into an error at that
 * event's place, and every fail overload ends in path_.fail, so each message carries the current
 * key path.
 */
#include "core/src/yaml/event_reader.hpp"

#include "core/src/yaml/yaml_scalars.hpp"

namespace tarvix {

std::expected<YamlNode, TextError> EventReader::next() {
    auto event = cursor_.next();
    if (!event) return fail(event.error().message, event.error().mark);
    return *event;
}

std::unexpected<TextError> EventReader::fail_type(YamlNode head, std::string_view expected) const {
    return fail(ReadError::invalid_type(scalar_value(*head).found(), expected), head.mark);
}

std::unexpected<TextError> EventReader::fail(const ReadError& error, YamlMark mark) const {
    return fail(error.message(), mark);
}

std::unexpected<TextError> EventReader::fail(const std::string& message, YamlMark mark) const {
    return path_.fail(message, mark);
}

}  // namespace tarvix
