/*
 * Turns a QueryError, a variant with one alternative per kind of refusal, into its three outward
 * forms: a stable code, an English message and a JSON object. Each alternative supplies a static
 * code and a fields() list pairing JSON keys with pointers to its members. code() and to_json()
 * read these through std::visit, while message() holds one written sentence per alternative.
 * bracketed_list, suggestion_suffix and grain_names give the messages their shared pieces, and
 * query_error_codes exposes every code in variant order.
 */
#include "sql/src/query_error.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/src/base/text.hpp"

namespace tarvix::sql {

// A BadExpression message from the parser or from the trailing-input check starts with one of
// these prefixes; message() uses this to say the expression failed to parse rather than that it is
// refused.
bool is_parse_failure(std::string_view message) {
    return message.starts_with(kParserErrorPrefix) || message.starts_with(kTrailingInputPrefix);
}
namespace {

using namespace query_errors;

// Every code, in the order of the variants.
template <std::size_t... I>
constexpr auto codes_in_order(std::index_sequence<I...>) {
    // Expands once per alternative index, reading each alternative's static code at compile time.
    return std::array<std::string_view, sizeof...(I)>{
        std::variant_alternative_t<I, QueryError::Variant>::code...};
}
// Index i of kCodes is the code of variant alternative i.
constexpr auto kCodes =
    codes_in_order(std::make_index_sequence<std::variant_size_v<QueryError::Variant>>{});

std::string suggestion_suffix(const std::vector<std::string>& suggestions) {
    // No suggestions adds nothing, so the message ends right after the quoted name.
    if (suggestions.empty()) return "";
    return "; did you mean one of " + bracketed_list(suggestions);
}

// Plain spellings joined by a comma and space, unquoted and without brackets, unlike
// bracketed_list; an empty list gives empty text.
std::string grain_names(const std::vector<TimeGrain>& grains) {
    std::string out;
    for (std::size_t i = 0; i < grains.size(); ++i) {
        if (i > 0) out += ", ";
        out += spelling(grains[i]);
    }
    return out;
}

std::vector<std::string> spellings(const std::vector<TimeGrain>& grains) {
    std::vector<std::string> out;
    for (TimeGrain g : grains) out.emplace_back(spelling(g));
    return out;
}

// Writes the JSON object member by member so the declared order is kept.
class JsonObject {
  public:
    // The code member is written first and unconditionally, which lets start() put a comma before
    // every later member.
    explicit JsonObject(std::string_view code) {
        text_ = "{\"code\":";
        append_string(code);
    }
    JsonObject& field(std::string_view key, std::string_view value) {
        start(key);
        append_string(value);
        return *this;
    }
    // An empty vector is written as [].
    JsonObject& field(std::string_view key, const std::vector<std::string>& values) {
        start(key);
        text_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) text_ += ',';
            append_string(values[i]);
        }
        text_ += ']';
        return *this;
    }
    // Numbers are written bare, without quotes.
    JsonObject& field(std::string_view key, std::uint64_t value) {
        start(key);
        text_ += std::to_string(value);
        return *this;
    }
    // Grains are written as their spellings: one string, or an array of strings.
    JsonObject& field(std::string_view key, TimeGrain grain) { return field(key, spelling(grain)); }
    JsonObject& field(std::string_view key, const std::vector<TimeGrain>& grains) {
        return field(key, spellings(grains));
    }
    // Moves the text out, so finish is called once, after the last field.
    std::string finish() { return std::move(text_) + "}"; }

  private:
    // Each member after the code begins with a comma, the quoted key and a colon; the value
    // follows.
    void start(std::string_view key) {
        text_ += ',';
        append_string(key);
        text_ += ':';
    }
    // Invalid UTF-8 is replaced rather than thrown on.
    void append_string(std::string_view value) {
        // A dump with indent -1 writes one compact quoted and escaped string; ensure_ascii false
        // keeps non-ASCII text as UTF-8, and the replace handler puts U+FFFD in place of invalid
        // bytes.
        text_ += nlohmann::json(std::string(value))
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::string text_;
};

}  // namespace

// Items a and b give [, debug_quoted(a), a comma and space, debug_quoted(b), ]; an empty list
// gives [].
std::string bracketed_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(items[i]);
    }
    out += ']';
    return out;
}

std::span<const std::string_view> query_error_codes() {
    // The span views a static array, so it stays valid for the whole run of the program.
    return kCodes;
}

std::string_view QueryError::code() const {
    // Reads the static code of whichever alternative value holds.
    return std::visit([](const auto& error) { return std::remove_cvref_t<decltype(error)>::code; },
                      value);
}

std::string QueryError::message() const {
    // std::visit needs an overload for every alternative, so a new alternative without a sentence
    // here does not compile.
    struct Visitor {
        std::string operator()(const NoMetrics&) const { return "no metrics requested"; }
        std::string operator()(const UnknownMetric& e) const {
            return "unknown metric `" + e.name + "`" + suggestion_suffix(e.suggestions);
        }
        std::string operator()(const MetricsSpanTables& e) const {
            return "metrics span multiple base tables (" + bracketed_list(e.tables) +
                   "); query one table's metrics at a time";
        }
        std::string operator()(const UnknownDimension& e) const {
            return "unknown dimension `" + e.name + "`" + suggestion_suffix(e.suggestions);
        }
        std::string operator()(const AmbiguousDimension& e) const {
            return "dimension `" + e.name + "` is ambiguous; qualify it as one of " +
                   bracketed_list(e.candidates);
        }
        std::string operator()(const NoJoinPath& e) const {
            return "no join path from `" + e.from + "` to `" + e.to + "` in the relationship graph";
        }
        std::string operator()(const FanOutJoin& e) const {
            return "joining `" + e.from + "` to `" + e.to + "` fans out (one `" + e.from +
                   "` row can match many `" + e.to +
                   "` rows), which would inflate the requested aggregates; define the metric on `" +
                   e.to + "` instead, or aggregate `" + e.to + "` separately";
        }
        std::string operator()(const UnknownSortField& e) const {
            return "unknown sort field `" + e.name +
                   "`; sortable fields in this query: " + bracketed_list(e.available);
        }
        std::string operator()(const IncompatibleGrain& e) const {
            // The requested grain is quoted; the valid ones follow as plain comma-separated
            // spellings.
            return "metric `" + e.metric + "` is not valid at grain `" +
                   std::string(spelling(e.grain)) + "`; valid grains: " + grain_names(e.valid);
        }
        std::string operator()(const NoTimeDimension& e) const {
            return "a time grain was requested but table `" + e.table +
                   "` has no time dimension column";
        }
        std::string operator()(const BadExpression& e) const {
            // Parse failures and other refusals get different openings; the underlying message is
            // appended either way.
            if (is_parse_failure(e.message)) {
                return "failed to parse SQL expression `" + e.expr + "`: " + e.message;
            }
            return "SQL expression `" + e.expr + "` is refused: " + e.message;
        }
        std::string operator()(const UnknownColumn& e) const {
            return "unknown column `" + e.name + "` in table `" + e.table + "`" +
                   suggestion_suffix(e.suggestions);
        }
        std::string operator()(const AmbiguousMetric& e) const {
            return "metric `" + e.name + "` is ambiguous; qualify it as one of " +
                   bracketed_list(e.candidates);
        }
        std::string operator()(const UnknownTable& e) const {
            return "unknown table `" + e.name + "`" + suggestion_suffix(e.suggestions);
        }
        std::string operator()(const AggregateInFilter& e) const {
            return "query filter `" + e.filter +
                   "` calls an aggregate; a filter is a condition on each row before "
                   "aggregation: filter on metric values with `having` instead";
        }
        std::string operator()(const InvalidMetric& e) const {
            std::string place = e.file;
            if (e.line > 0) {
                place += ":" + std::to_string(e.line) + ":" + std::to_string(e.column);
            }
            return "metric `" + e.metric + "` of table `" + e.table +
                   "` cannot be queried: " + e.problem + " (" + e.rule + " at " + place + ")";
        }
        std::string operator()(const InvalidDefinition& e) const {
            // Unlike InvalidMetric, the position is always shown, even when the line is 0.
            return "definition `" + e.name + "` cannot be queried: " + e.problem + " (" + e.file +
                   ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ")";
        }
        std::string operator()(const AmbiguousSortField& e) const {
            return "sort field `" + e.name + "` is ambiguous; use one of " +
                   bracketed_list(e.candidates);
        }
        std::string operator()(const UnknownGrain& e) const {
            return "unknown grain `" + e.grain + "` in dimension `" + e.name + "`" +
                   suggestion_suffix(e.suggestions);
        }
        std::string operator()(const DefinitionCycle& e) const {
            std::string path;
            for (std::size_t i = 0; i < e.names.size(); ++i) {
                // Each name is quoted and joined by arrows: names a, b, a give `a` -> `b` -> `a`.
                path += (i > 0 ? " -> `" : "`") + e.names[i] + "`";
            }
            return "definitions name each other in a circle: " + path;
        }
        std::string operator()(const DefinitionShadowsMetric& e) const {
            return "definition `" + e.name + "` has the name of metric `" + e.metric +
                   "`; give it a name of its own";
        }
        std::string operator()(const DefinitionNeedsGrain& e) const {
            return "definition `" + e.name +
                   "` takes a metric's value over time around each bucket: the query needs a "
                   "`grain`";
        }
        std::string operator()(const PeriodFinerThanGrain& e) const {
            return "definition `" + e.name + "` reaches over `" + e.length +
                   "`, less than one bucket of grain `" + std::string(spelling(e.grain)) +
                   "`; grains it can be asked at: " + grain_names(e.grains);
        }
        std::string operator()(const ToGrainFinerThanGrain& e) const {
            return "definition `" + e.name + "` adds up to the start of each `" +
                   std::string(spelling(e.to_grain)) + "`, finer than the query's grain `" +
                   std::string(spelling(e.grain)) +
                   "`; grains it can be asked at: " + grain_names(e.grains);
        }
        std::string operator()(const QuantifierWithoutFanOut& e) const {
            // The quantifier is shown as carried in the error, followed by (...).
            return "`" + e.quantifier + "(...)` in query filter `" + e.filter +
                   "` reads no table across a one-to-many road, so there are no related rows "
                   "to ask about; write the condition itself (`NOT (...)` for `NONE`)";
        }
        std::string operator()(const NotTimeColumn& e) const {
            return "dimension `" + e.name + "` asks for a grain or a date part, but column `" +
                   e.column + "` of table `" + e.table + "` has type `" + e.type +
                   "`, not a date or timestamp; ask for the column itself, or a date or "
                   "timestamp column's grain";
        }
        std::string operator()(const BadRoad& e) const {
            // The position is written as a decimal number; the rest of the sentence is the same
            // for every bad road.
            return "road `" + e.name + "` does not read at character " +
                   std::to_string(e.position) +
                   ": a road is written `table->table.column`, a hop naming its join column "
                   "where several relationships join two tables: `accounts(paid_by).region`";
        }
        std::string operator()(const UnknownRoad& e) const {
            return "road `" + e.name + "`: no relationship leads from `" + e.from + "` to `" +
                   e.hop + "`" + suggestion_suffix(e.suggestions);
        }
        std::string operator()(const AmbiguousRoad& e) const {
            return "`" + e.name + "` is reached by several roads of the same length; name one of " +
                   bracketed_list(e.roads);
        }
        std::string operator()(const FinerThanDate& e) const {
            return "`" + e.name + "` asks for a time of day, but column `" + e.column +
                   "` of table `" + e.table + "` is a date, which has none; ask for one of " +
                   bracketed_list(e.valid) +
                   ", or declare the column a timestamp if it holds times";
        }
        std::string operator()(const ColumnNotMetric& e) const {
            std::string text = "`" + e.name + "` is a column of table `" + e.table +
                               "`, not a metric: definitions and `having` combine metric "
                               "names, not columns; ";
            // Without suggestions the advice is to declare a metric; with them it lists the
            // metrics that read the column.
            if (e.suggestions.empty()) return text + "declare a metric over the column first";
            return text + "name a metric that reads it, one of " + bracketed_list(e.suggestions);
        }
        std::string operator()(const UnjoinedDimensions& e) const {
            // An empty table list means no table reaches all the dimensions; a non-empty one means
            // several do and the query does not say which.
            if (e.tables.empty()) {
                return "no table reaches every dimension of " + bracketed_list(e.dimensions) +
                       " by one road without fan-out, so no rows hold their combinations; ask "
                       "for dimensions of tables a road joins, or for a metric";
            }
            return "dimensions " + bracketed_list(e.dimensions) +
                   " are reached without fan-out from several tables (" + bracketed_list(e.tables) +
                   "), whose rows may hold different combinations; ask for a metric of the "
                   "table meant";
        }
        std::string operator()(const AggregateNotInDialect& e) const {
            return "metric `" + e.metric + "` calls `" + e.aggregate + "`, which " + e.dialect +
                   " has no aggregate giving the same value for; query it in another dialect";
        }
    };
    // Visitor holds no state, so a fresh one is built for each call.
    return std::visit(Visitor{}, value);
}

std::string QueryError::to_json() const {
    // Each alternative writes its code, then each pair of its fields() in listed order, so the
    // JSON key order follows fields() rather than the member order of the struct.
    return std::visit(
        [](const auto& error) {
            using Error = std::remove_cvref_t<decltype(error)>;
            JsonObject out(Error::code);
            std::apply(
                [&](const auto&... field) { (out.field(field.key, error.*field.member), ...); },
                Error::fields());
            return out.finish();
        },
        value);
}

}  // namespace tarvix::sql
