/*
 * Formats issues as one-line "file: message" text, or as a JSON array written to a sink or
 * collected into a tree.
 */
#include "core/src/report/issue.hpp"

namespace tarvix {

std::string Issue::display() const {
    std::string text;
    // Reserves exactly the needed size: file "a.yml" and message "x" give the 8 bytes "a.yml: x".
    text.reserve(file.size() + 2 + message.size());
    text.append(file).append(": ").append(message);
    return text;
}

void write_json(JsonSink& out, const std::vector<Issue>& issues) {
    out.begin_array();
    for (const Issue& issue : issues) {
        out.begin_object();
        out.key("file");
        out.string(issue.file);
        out.key("message");
        out.string(issue.message);
        out.end_object();
    }
    out.end_array();
}

nlohmann::json issues_to_json(const std::vector<Issue>& issues) {
    JsonTree tree;
    write_json(tree, issues);
    return tree.take();
}

}  // namespace tarvix
