/*
 * Renders issues as a one-line "file: message" string or as a JSON array of file/message objects.
 */
#include "issue.hpp"

namespace tarvix {

std::string Issue::display() const {
    std::string text;
    // Two extra bytes for the ": " separator.
    text.reserve(file.size() + 2 + message.size());
    text.append(file).append(": ").append(message);
    return text;
}

nlohmann::json issues_to_json(const std::vector<Issue>& issues) {
    nlohmann::json list = nlohmann::json::array();
    for (const Issue& issue : issues) {
        list.push_back({{"file", issue.file}, {"message", issue.message}});
    }
    return list;
}

}  // namespace tarvix
