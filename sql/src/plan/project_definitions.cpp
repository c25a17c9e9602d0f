/*
 * Reads the project's definitions file into readable and broken definitions, joins them to a
 * query's own `define`, and turns a query's unknown-metric refusal into the definition problem
 * behind it. read_project_definitions reads each definition, records the names it reads, then
 * removes every readable definition that reads a broken one, so breakage spreads along chains of
 * any length. load_project_definitions either reads the checked file or, when the file as a whole
 * does not read, keeps one unnamed refusal in `unread`. refusal_naming_definitions consults
 * `broken` first and then `unread`; definitions_json_schema derives the file's schema from the
 * query schema's `define` entry.
 */
#include "sql/src/plan/project_definitions.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "sql/src/dialect.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/expr/tree.hpp"

namespace tarvix::sql {

namespace {

using query_errors::InvalidDefinition;

InvalidDefinition broken_at(const DefinitionsFile& file, const ProjectDefinition& written,
                            TextSpan at, std::string problem) {
    return {written.name, std::move(problem), file.file, at.line, at.column};
}

// The names a parsed expression reads: each a metric or a definition.
std::vector<std::string> names_read(Node& expression) {
    // Subqueries are not entered (a Select stops the descent), and only plain identifiers are
    // collected, by their first part; compound identifiers are left out.
    std::vector<std::string> out;
    walk(
        expression, [](Node& n) { return n.kind != Kind::Select; },
        [&](Node& n) {
            if (n.kind == Kind::Identifier) out.push_back(n.idents[0].value);
        });
    return out;
}

}  // namespace

const InvalidDefinition* ProjectDefinitions::find_broken(std::string_view name) const {
    for (const InvalidDefinition& definition : broken) {
        if (definition.name == name) return &definition;
    }
    return nullptr;
}

ProjectDefinitions read_project_definitions(const DefinitionsFile& file) {
    ProjectDefinitions out;
    std::vector<const ProjectDefinition*> written_of;  // beside out.readable
    std::vector<std::vector<std::string>> reads;       // beside out.readable
    for (const ProjectDefinition& written : file.definitions) {
        auto definition = read_definition(written.name, written.members);
        if (!definition) {
            out.broken.push_back(
                broken_at(file, written, written.name_span, definition.error().message()));
            continue;
        }
        if (definition->extreme) {
            reads.emplace_back();  // a column, which the query resolves
        } else if (definition->period) {
            reads.push_back({definition->period->metric});
        } else {
            auto parsed = parse_expression(definition->expr, kDefaultDialect);
            if (!parsed) {
                // The refusal points at the expression itself, looked up under metrics > name >
                // expr, rather than at the definition's name.
                const TextSpan at = file.positions.find({{"metrics"}, {written.name}, {"expr"}});
                out.broken.push_back(broken_at(file, written, at,
                                               "its expression `" + definition->expr +
                                                   "` failed to parse: " + parsed.error().message));
                continue;
            }
            reads.push_back(names_read(**parsed));
        }
        out.readable.push_back(std::move(*definition));
        written_of.push_back(&written);
    }
    // A definition that reads a broken one is broken too, however many definitions lie between.
    for (bool moved = true; moved;) {
        // Each pass scans from the front and repeats until one breaks nothing. For c reads b reads
        // a, with a already broken and c written first: pass one passes c, since b is not yet
        // broken, then breaks b; pass two breaks c.
        moved = false;
        for (std::size_t i = 0; i < out.readable.size();) {
            const auto broken = std::find_if(reads[i].begin(), reads[i].end(), [&](auto& name) {
                return out.find_broken(name) != nullptr;
            });
            // i is not advanced after an erase, since the next definition has shifted into slot i.
            if (broken == reads[i].end()) {
                ++i;
                continue;
            }
            out.broken.push_back(
                broken_at(file, *written_of[i], written_of[i]->name_span,
                          "it reads definition `" + *broken + "`, which cannot be queried"));
            const auto at = static_cast<std::ptrdiff_t>(i);
            // The three parallel vectors erase the same index so they stay aligned.
            out.readable.erase(out.readable.begin() + at);
            written_of.erase(written_of.begin() + at);
            reads.erase(reads.begin() + at);
            moved = true;
        }
    }
    return out;
}

ProjectDefinitions load_project_definitions(const std::filesystem::path& root) {
    CheckedDefinitions checked = load_definitions_for_check(root, {});
    // A file that reads is split definition by definition; only a whole-file fault sets `unread`.
    if (!checked.fault) return read_project_definitions(checked.definitions);
    const Finding& fault = *checked.fault;
    ProjectDefinitions out;
    // The name stays empty; refusal_naming_definitions fills in the name a query could not find.
    out.unread = InvalidDefinition{
        "", "it may be defined in " + fault.file + ", which does not read: " + fault.message,
        fault.file, fault.span.line, fault.span.column};
    return out;
}

QueryError refusal_naming_definitions(QueryError error, const ProjectDefinitions& definitions) {
    const auto* unknown = error.get_if<query_errors::UnknownMetric>();
    // Only an unknown metric is reinterpreted: a broken definition of that name wins, then the
    // unreadable file; every other refusal is returned unchanged.
    if (unknown == nullptr) return error;
    if (const InvalidDefinition* broken = definitions.find_broken(unknown->name)) {
        return {*broken};
    }
    if (definitions.unread) {
        InvalidDefinition named = *definitions.unread;
        named.name = unknown->name;
        return {std::move(named)};
    }
    return error;
}

void add_project_definitions(Query& query, std::span<const Definition> definitions,
                             const ProjectIndex& index) {
    // `own` marks the end of the query's own entries; the shadowing search stays within them while
    // project entries are appended behind.
    const std::size_t own = query.define.size();
    for (const Definition& definition : definitions) {
        // The end iterator is taken anew on each pass because push_back below may reallocate
        // `define`.
        const auto end = query.define.begin() + static_cast<std::ptrdiff_t>(own);
        const bool shadowed = std::any_of(query.define.begin(), end, [&](const Definition& d) {
            return d.name == definition.name;
        });
        if (shadowed || index.find_metric(definition.name).metric != nullptr) continue;
        query.define.push_back(definition);
    }
}

nlohmann::json definitions_json_schema() {
    using json = nlohmann::json;
    // Copying the entry from the query schema keeps a definition's shape the same as a `define`
    // entry; a oneOf schema gets the description on each alternative.
    json definition = query_json_schema()["properties"]["define"]["additionalProperties"];
    const json description = {
        {"type", "string"},
        {"description", "What the metric means, for the people and agents who ask for it."}};
    // Each kind of definition (an expression, a metric over time) takes a description.
    if (definition.contains("oneOf")) {
        for (json& kind : definition["oneOf"]) kind["properties"]["description"] = description;
    } else {
        definition["properties"]["description"] = description;
    }
    json out = {{"$schema", "http://json-schema.org/draft-07/schema#"},
                {"title", "Definitions"},
                {"description",
                 "Metrics defined over other metrics, declared once for the project in the "
                 "metrics.yml beside semantic.yml."},
                {"type", "object"},
                {"properties",
                 {{"metrics",
                   {{"type", json::array({"object", "null"})},
                    {"description", "Each new metric name and its definition."},
                    {"additionalProperties", std::move(definition)}}}}},
                {"additionalProperties", false}};
    return out;
}

}  // namespace tarvix::sql
