// Where a reader of YAML events is in its document, for errors that name the place.
#include "core/src/yaml/key_path.hpp"

#include <utility>

namespace tarvix {

std::unexpected<TextError> KeyPath::fail(const std::string& message, YamlMark mark) const {
    std::string text;
    for (const Part& part : parts_) {
        if (const auto* key = std::get_if<std::string_view>(&part)) {
            if (!text.empty()) text += '.';
            text += *key;
        } else {
            text += '[' + std::to_string(std::get<std::size_t>(part)) + ']';
        }
    }
    if (!parts_.empty()) text += ": ";
    text += message;
    TextError error(std::move(text));
    error.add_position(mark);
    return std::unexpected(std::move(error));
}

}  // namespace tarvix
