// Feeds arbitrary UTF-8 text to the model, manifest and definitions-file readers; whatever reads is
// also written in its JSON form, and each column type of a model is parsed. The text is then read
// again as a check reads it, with the position of every key recorded, and checked as a one-model
// project whose findings are all placed.
#include <cstdint>
#include <string_view>

#include "core/src/base/text.hpp"
#include "core/src/check/lint.hpp"
#include "core/src/check/structure_warnings.hpp"
#include "core/src/check/validate.hpp"
#include "core/src/emit/model_json.hpp"
#include "core/src/load/definitions_file.hpp"
#include "core/src/load/model_reader.hpp"
#include "core/src/model/column_type.hpp"
#include "core/src/report/finding.hpp"
#include "core/src/yaml/positions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The loader rejects other bytes before any reader sees them.
    if (!tarvix::is_valid_utf8(text)) return 0;

    if (auto manifest = tarvix::read_manifest(text)) {
        (void)tarvix::to_json(manifest->project).dump();
        for (const auto& [name, connection] : manifest->connections) {
            (void)tarvix::to_json(connection).dump();
        }
    }
    if (auto definitions = tarvix::read_definitions(text)) {
        for (const tarvix::ProjectDefinition& definition : definitions->definitions) {
            (void)definition.members.dump();
        }
    }
    if (auto model = tarvix::read_model(text)) {
        (void)tarvix::to_json(*model).dump();
        for (const tarvix::Column& column : model->columns) {
            (void)tarvix::parse_column_type(column.type);
        }
    }

    auto events = tarvix::read_yaml_events(text);
    if (!events) {
        (void)events.error().message_without_place();
        return 0;
    }
    const tarvix::PositionIndex positions = tarvix::PositionIndex::build(*events, text);
    (void)positions.path_at(2, 3);
    auto model = tarvix::read_model(*events);
    if (!model) {
        (void)model.error().message_without_place();
        return 0;
    }
    tarvix::Project project;
    project.models.push_back({"m.yml", std::move(*model)});
    const std::vector<tarvix::PositionIndex> beside{positions};
    std::vector<tarvix::Finding> findings;
    tarvix::place_issues(tarvix::validate(project), tarvix::Severity::Error, project, beside,
                         findings);
    tarvix::place_issues(tarvix::lint(project), tarvix::Severity::Warning, project, beside,
                         findings);
    tarvix::place_issues(tarvix::structure_warnings(project), tarvix::Severity::Warning, project,
                         beside, findings);
    tarvix::sort_findings(findings);
    return 0;
}
