/*
 * Checks a project's definitions file. The checker indexes definitions by name and gathers the
 * sorted, unique names of all metrics and definitions for suggestions. run goes through the
 * definitions in file order and reports a missing description, a name shared with a metric, and a
 * definition that does not read. It then records which definitions each one names, as edges. Last,
 * cycles walks those edges once, without recursion, and reports circles. Every finding carries the
 * definitions file's path.
 */
#include "sql/src/check/definition_checks.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/src/base/text.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/plan/metric_faults.hpp"
#include "sql/src/plan/metrics.hpp"
#include "sql/src/plan/qualify.hpp"
#include "sql/src/plan/suggest.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {
namespace {

// What one definition's expression names.
struct Reference {
    std::string name;
    // Stays empty when the name is a metric or is unknown.
    std::optional<std::size_t> definition;  // its index when it names a definition
};

class DefinitionChecker {
  public:
    // Both maps hold views into the file's and the project's names. When two definitions share a
    // name, emplace keeps the first index.
    DefinitionChecker(const Project& project, const ProjectIndex& index,
                      const DefinitionsFile& file, Dialect dialect, std::vector<Finding>& out)
        : project_(project), index_(index), file_(file), dialect_(dialect), out_(out) {
        for (std::size_t i = 0; i < file_.definitions.size(); ++i)
            by_name_.emplace(file_.definitions[i].name, i);
        for (const ModelEntry& entry : project_.models) {
            for (const Metric& metric : entry.model.metrics) names_.push_back(metric.name);
        }
        for (const ProjectDefinition& d : file_.definitions) names_.push_back(d.name);
        std::sort(names_.begin(), names_.end());
        names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    }

    void run() {
        std::vector<std::vector<std::size_t>> edges(file_.definitions.size());
        for (std::size_t i = 0; i < file_.definitions.size(); ++i) {
            const ProjectDefinition& written = file_.definitions[i];
            // A description that is absent, or only whitespace, gets a warning.
            if (!written.description || trim_unicode_whitespace(*written.description).empty()) {
                report(written.name_span, "definition-missing-description", Severity::Warning,
                       "definition " + backticked(written.name) + " has no description");
            }
            // Sharing a metric's bare name is an error, but the definition is still read and
            // checked.
            const auto same = index_.find_metric(written.name);
            if (same.metric != nullptr) {
                report(written.name_span, "definition-shadows-metric", Severity::Error,
                       "definition " + backticked(written.name) + " has the name of metric " +
                           backticked(same.model->table.name + "." + written.name) +
                           "; give it a name of its own");
            }
            // A definition that does not read gets no edges, so it cannot close a circle.
            auto definition = read_definition(written.name, written.members);
            if (!definition) {
                report(
                    written.name_span, "invalid-definition", Severity::Error,
                    "definition " + backticked(written.name) + ": " + definition.error().message());
                continue;
            }
            // A definition over one metric (`metric`) names it; one over an expression (`expr`)
            // names what the expression reads.
            std::vector<Reference> named;
            // The `metric` member counts only when it is a string. When `expr` is also present,
            // its references replace this one. The metric name has still been checked by then, but
            // its edge is dropped.
            if (const auto metric = written.members.find("metric");
                metric != written.members.end() && metric->is_string()) {
                named.push_back(reference(written, metric->get<std::string>(), "metric",
                                          metric->get<std::string>()));
            }
            if (written.members.contains("expr")) named = references(written, definition->expr);
            for (const Reference& reference : named) {
                // Edges point from definition i to each definition it names.
                if (reference.definition) edges[i].push_back(*reference.definition);
            }
        }
        cycles(edges);
    }

  private:
    // The names the expression reads, each checked; unknown ones are reported at their word.
    std::vector<Reference> references(const ProjectDefinition& written, const std::string& expr) {
        // Findings about the expression are placed at metrics, then the definition's name, then
        // expr, in the definitions file.
        const TextSpan at = file_.positions.find({{"metrics"}, {written.name}, {"expr"}});
        auto parsed = parse_expression(expr, dialect_);
        if (!parsed) {
            report(at, "invalid-definition", Severity::Error,
                   "definition " + backticked(written.name) +
                       " expression does not parse: " + parsed.error().message);
            return {};
        }
        std::vector<Reference> out;
        bool aggregate = false;
        // Sub-queries are not entered. Each distinct name is checked once, at its first use, so
        // "revenue / revenue" gives one reference.
        walk(
            **parsed, [](Node& n) { return n.kind != Kind::Select; },
            [&](Node& n) {
                if (is_aggregate_call(n)) aggregate = true;
                const std::optional<std::string> read = metric_name(n);
                if (!read) return;
                const std::string& name = *read;
                if (std::any_of(out.begin(), out.end(),
                                [&](const Reference& r) { return r.name == name; }))
                    return;
                out.push_back(reference(written, name, "expr", expr));
            });
        // An aggregate call is reported once per expression. The names read are still returned, so
        // their edges still count.
        if (aggregate) {
            report(at, "invalid-definition", Severity::Error,
                   "definition " + backticked(written.name) +
                       " calls an aggregate; name the metrics, whose values are aggregated "
                       "already");
        }
        return out;
    }

    // One name the definition reads, written in its member `member` whose value is `text`: a
    // definition, a metric, or reported at its word.
    Reference reference(const ProjectDefinition& written, const std::string& name,
                        std::string_view member, const std::string& text) {
        Reference out{name, std::nullopt};
        // A definition's name wins over a metric of the same name. An unknown name is reported at
        // its word in the member's text and returned without an index.
        if (const auto found = by_name_.find(name); found != by_name_.end()) {
            out.definition = found->second;
        } else if (!is_metric(name)) {
            const TextSpan at = file_.positions.find({{"metrics"}, {written.name}, {member}});
            report(narrow_to(at, text, name), "unknown-metric-reference", Severity::Error,
                   "definition " + backticked(written.name) + " names " + backticked(name) +
                       ", which is no metric or definition" + did_you_mean(name, names_));
        }
        return out;
    }

    // A bare metric name any table declares, or `table.metric`.
    bool is_metric(const std::string& name) const {
        // Failing a bare match, the name splits at its first dot. "orders.revenue" looks for
        // metric "revenue" on table "orders", while "a.b.c" looks for "b.c" on table "a".
        if (index_.find_metric(name).metric != nullptr) return true;
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos) return false;
        const Model* model = index_.find_model(std::string_view(name).substr(0, dot));
        if (model == nullptr) return false;
        const std::string_view metric = std::string_view(name).substr(dot + 1);
        return std::any_of(model->metrics.begin(), model->metrics.end(),
                           [&](const Metric& m) { return m.name == metric; });
    }

    // Each circle of definitions once, at the definition that closes it, found by one walk
    // without recursion.
    void cycles(const std::vector<std::vector<std::size_t>>& edges) {
        // New means not yet reached, Open means on the current stack, and Done means every edge
        // has been followed. An edge to an Open node closes a circle. Edges to Done nodes are
        // ignored, so each closing edge is reported once.
        enum class Mark : std::uint8_t { New, Open, Done };
        std::vector<Mark> marks(edges.size(), Mark::New);
        struct Frame {
            std::size_t node;
            std::size_t next;
        };
        for (std::size_t start = 0; start < edges.size(); ++start) {
            if (marks[start] != Mark::New) continue;
            std::vector<Frame> stack{{start, 0}};
            marks[start] = Mark::Open;
            while (!stack.empty()) {
                // `top` is not used after push_back, which may move the frames.
                Frame& top = stack.back();
                if (top.next == edges[top.node].size()) {
                    marks[top.node] = Mark::Done;
                    stack.pop_back();
                    continue;
                }
                const std::size_t to = edges[top.node][top.next++];
                if (marks[to] == Mark::New) {
                    marks[to] = Mark::Open;
                    stack.push_back({to, 0});
                } else if (marks[to] == Mark::Open) {
                    std::string path;
                    auto from = std::find_if(stack.begin(), stack.end(),
                                             [&](const Frame& f) { return f.node == to; });
                    for (; from != stack.end(); ++from) {
                        path += backticked(file_.definitions[from->node].name) + " -> ";
                    }
                    path += backticked(file_.definitions[to].name);
                    const ProjectDefinition& closing = file_.definitions[stack.back().node];
                    report(closing.name_span, "definition-cycle", Severity::Error,
                           "definitions name each other in a circle: " + path);
                }
            }
        }
    }

    void report(TextSpan span, std::string_view rule, Severity severity, std::string message) {
        out_.push_back({file_.file, span, std::string(rule), severity, std::move(message)});
    }

    const Project& project_;
    const ProjectIndex& index_;
    const DefinitionsFile& file_;
    Dialect dialect_;
    std::vector<Finding>& out_;
    // Keys view into file_.definitions, which must not change while the checker lives.
    std::unordered_map<std::string_view, std::size_t> by_name_;
    std::vector<std::string_view> names_;  // every metric and definition name, sorted
};

}  // namespace

// Findings come out in the order they were made, unsorted.
std::vector<Finding> definition_findings(const Project& project, const ProjectIndex& index,
                                         const DefinitionsFile& file, Dialect dialect) {
    std::vector<Finding> out;
    DefinitionChecker(project, index, file, dialect, out).run();
    return out;
}

}  // namespace tarvix::sql
