/*
 * Reads a query definition from a JSON object, and describes the same accepted forms as a JSON
 * Schema. A definition takes one of three shapes: an `expr` over metric names; a model `metric`
 * with exactly one period kind; or a lone `min` or `max` naming a dimension. `fill_nulls_with` may
 * go with the first two shapes only. The reader and the schema both walk kPeriodKinds, so a kind
 * added there gets its key, its schema branch and its place in messages. parse_duration turns text
 * such as "7 days" into a count and a grain, and the schema's `pattern` states the same rule.
 */
#include "sql/src/read/definition.hpp"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "sql/src/read/json_values.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {
namespace {

using nlohmann::json;
using namespace json_read;

// What the member naming a period's kind holds.
enum class PeriodValue : std::uint8_t { Duration, Grain, True };

// The kinds of a period definition, each once: its member, what that holds, an example of it,
// and what it computes.
struct PeriodKindInfo {
    PeriodKind kind;
    std::string_view key;
    // Chooses which branch of read_period reads the member, and which member schema
    // definition_schema gives it.
    PeriodValue value;
    std::string_view example;
    std::string_view description;
};
// The order of this table sets the order of the period keys in kDefinitionKeys, in
// period_keys_text, in the schema's examples and in its `oneOf` branches.
constexpr PeriodKindInfo kPeriodKinds[] = {
    {PeriodKind::Offset, "offset", PeriodValue::Duration, "\"1 year\"",
     "The value of the bucket that starts this long before each bucket."},
    {PeriodKind::Window, "window", PeriodValue::Duration, "\"7 days\"",
     "The value over this long a time up to the end of each bucket."},
    {PeriodKind::ToGrain, "to_grain", PeriodValue::Grain, "\"year\"",
     "The value from the start of this grain up to the end of each bucket."},
    {PeriodKind::Cumulative, "cumulative", PeriodValue::True, "true",
     "The value over every row before the end of each bucket."},
};

// The members of a definition giving a dimension's smallest or largest value.
constexpr std::array<std::string_view, 2> kExtremeKeys{"max", "min"};

// Every member a definition accepts, used to reject unknown keys and to list them in that error.
// Three fixed keys come first, then each period key in table order, then `max` and `min`. With
// four kinds that makes 3 + 4 + 2 = 9. The array size follows from the tables at compile time.
constexpr auto kDefinitionKeys = [] {
    std::array<std::string_view, 3 + std::size(kPeriodKinds) + kExtremeKeys.size()> keys{
        "expr", "fill_nulls_with", "metric"};
    for (std::size_t i = 0; i < std::size(kPeriodKinds); ++i) keys[3 + i] = kPeriodKinds[i].key;
    for (std::size_t i = 0; i < kExtremeKeys.size(); ++i) {
        keys[3 + std::size(kPeriodKinds) + i] = kExtremeKeys[i];
    }
    return keys;
}();

// Linear search by key; returns null when no kind matches.
const PeriodKindInfo* period_kind(std::string_view key) {
    for (const PeriodKindInfo& info : kPeriodKinds) {
        if (info.key == key) return &info;
    }
    return nullptr;
}

// "`offset`, `window`, `to_grain` and `cumulative`".
std::string period_keys_text() {
    std::string out;
    for (std::size_t i = 0; i < std::size(kPeriodKinds); ++i) {
        // Joins with ", " and puts " and " before the last key. With four kinds, i = 1 and 2 get
        // ", " and i = 3 gets " and ".
        if (i > 0) out += i + 1 == std::size(kPeriodKinds) ? " and " : ", ";
        out += "`" + std::string(kPeriodKinds[i].key) + "`";
    }
    return out;
}

constexpr std::string_view kDurationExpected =
    "a duration: a count from 1 to 99999 and a grain, e.g. \"7 days\" or \"1 year\"";

// A non-string keeps read_string's error. A string that does not parse gets invalid_value carrying
// kDurationExpected.
Read<Duration> read_duration(const json& value) {
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto duration = parse_duration(*text)) return *duration;
    return std::unexpected(ReadError::invalid_value(found(value), kDurationExpected));
}

// The schema of a period definition of one kind.
json period_schema(std::string_view key, json member, std::string_view description,
                   const json& fill) {
    // `member` is taken by value, so adding the description here leaves the shared `duration`
    // schema in definition_schema unchanged for the next kind.
    member["description"] = std::string(description);
    return json{
        {"type", "object"},
        {"properties",
         {{"metric",
           {{"type", "string"}, {"description", "A model metric, bare or `table.metric`."}}},
          {std::string(key), std::move(member)},
          {"fill_nulls_with", fill}}},
        {"required", json::array({"metric", std::string(key)})},
        {"additionalProperties", false}};
}

}  // namespace

// Builds `oneOf` in this order: the `expr` form, one object per period kind, then one object each
// for `max` and `min`. Every branch sets additionalProperties false, and only the first two kinds
// of branch allow `fill_nulls_with`.
json definition_schema() {
    const json fill = {{"type", json::array({"number", "null"})},
                       {"description", "Replaces NULL in the definition's values."}};
    json grains = json::array();
    std::string units;
    for (const EnumName& name : kTimeGrainNames) {
        grains.push_back(std::string(name.spelling));
        units += (units.empty() ? "" : "|") + std::string(name.spelling);
    }
    // Matches what parse_duration accepts: one to five digits without a leading zero, one space, a
    // grain spelling, and an optional trailing "s".
    const json duration = {{"type", "string"}, {"pattern", "^[1-9][0-9]{0,4} (" + units + ")s?$"}};
    json kinds = json::array();
    std::string examples;
    for (std::size_t i = 0; i < std::size(kPeriodKinds); ++i) {
        const PeriodKindInfo& info = kPeriodKinds[i];
        if (i > 0) examples += i + 1 == std::size(kPeriodKinds) ? " or " : ", ";
        examples +=
            "{\"metric\": m, \"" + std::string(info.key) + "\": " + std::string(info.example) + "}";
        // A duration member gets the pattern schema, a grain member gets the enum of spellings,
        // and `cumulative` must be the constant true.
        json member = info.value == PeriodValue::Duration ? duration
                      : info.value == PeriodValue::Grain
                          ? json{{"type", "string"}, {"enum", grains}}
                          : json{{"const", true}};
        kinds.push_back(period_schema(info.key, std::move(member), info.description, fill));
    }
    json derived = {{"type", "object"},
                    {"properties",
                     {{"expr",
                       {{"type", "string"},
                        {"description",
                         "A scalar SQL expression over metric names (bare or `table.metric`, model "
                         "metrics or other definitions), without aggregate calls."}}},
                      {"fill_nulls_with", fill}}},
                    {"required", json::array({"expr"})},
                    {"additionalProperties", false}};
    json one_of = json::array({std::move(derived)});
    one_of.insert(one_of.end(), kinds.begin(), kinds.end());
    for (std::string_view key : kExtremeKeys) {
        one_of.push_back(
            {{"type", "object"},
             {"properties",
              {{std::string(key),
                {{"type", "string"},
                 {"description", key == "min" ? "A dimension whose smallest value is given."
                                              : "A dimension whose largest value is given."}}}}},
             {"required", json::array({std::string(key)})},
             {"additionalProperties", false}});
    }
    return json{{"description",
                 "{\"expr\": ...} over metric names, or a model metric over time: " + examples +
                     "; each with an optional \"fill_nulls_with\": a number. The "
                     "time kinds need a grain. Or a dimension's smallest or largest value (the "
                     "first and last date): {\"min\": dimension} or {\"max\": dimension}."},
                {"oneOf", std::move(one_of)}};
}

bool has_time_of_day(std::string_view bound) {
    // Decides only by length: a bound of 10 characters or fewer counts as having no time of day.
    return bound.size() > 10;
}

// Trace of "7 days": the digit loop reads count 7 and stops at index 1, which is a space. The unit
// "days" loses its "s" to give "day", and that is looked up among the spellings. The loop reads at
// most five digits, so count stays at most 99999 and cannot overflow.
std::optional<Duration> parse_duration(std::string_view text) {
    std::size_t at = 0;
    std::uint32_t count = 0;
    while (at < text.size() && at < 5 && text[at] >= '0' && text[at] <= '9') {
        count = count * 10 + static_cast<std::uint32_t>(text[at] - '0');
        ++at;
    }
    // This rejects several inputs. "days" has no digits. "07 days" has a leading zero. "7" has
    // nothing after the count. "123456 days" stops after five digits on '6', which is not a space.
    if (at == 0 || text[0] == '0' || at >= text.size() || text[at] != ' ') return std::nullopt;
    std::string_view unit = text.substr(at + 1);
    // A one-letter unit keeps its "s". Both "1 days" and "7 day" are accepted.
    if (unit.size() > 1 && unit.back() == 's') unit.remove_suffix(1);
    for (std::size_t i = 0; i < kTimeGrainNames.size(); ++i) {
        if (kTimeGrainNames[i].spelling == unit) {
            // The grain is the index of the matching spelling in kTimeGrainNames, converted to
            // TimeGrain.
            return Duration{count, static_cast<TimeGrain>(i)};
        }
    }
    return std::nullopt;
}

namespace {

// A period of the kind `info` from the value of its member.
Read<Period> read_period(const PeriodKindInfo& info, const json& member) {
    Period read;
    read.kind = info.kind;
    switch (info.value) {
        case PeriodValue::Duration: {
            auto length = read_duration(member);
            if (!length) return std::unexpected(std::move(length.error()));
            read.length = *length;
            break;
        }
        case PeriodValue::Grain: {
            auto grain = read_grain(member);
            if (!grain) return std::unexpected(std::move(grain.error()));
            // read_grain can succeed with an empty result. A period needs an actual grain, so that
            // case is refused here.
            if (!*grain) return std::unexpected(ReadError::invalid_type(found(member), "a grain"));
            read.to_grain = **grain;
            break;
        }
        case PeriodValue::True:
            // Only the JSON literal true passes; false and the string "true" are both refused.
            if (!member.is_boolean() || !member.get<bool>()) {
                return std::unexpected(ReadError::invalid_value(found(member), "true"));
            }
            break;
    }
    return read;
}

}  // namespace

// Each member is read and checked in the loop, and the combination is checked after it. The first
// failing member or rule gives the only error returned.
std::expected<Definition, ReadError> read_definition(std::string name, const nlohmann::json& body) {
    if (!body.is_object()) {
        return std::unexpected(ReadError::invalid_type(found(body), "struct Definition"));
    }
    Definition definition{std::move(name), {}, std::nullopt, std::nullopt};
    bool has_expr = false;
    std::optional<std::string> metric;
    std::optional<Period> period;
    std::optional<Extreme> extreme;
    std::string_view kind_key;
    for (const auto& [key, member] : body.items()) {
        std::size_t index = 0;
        while (index < kDefinitionKeys.size() && kDefinitionKeys[index] != key) ++index;
        // An unknown member fails at once, and the error lists every accepted key.
        if (index == kDefinitionKeys.size()) {
            return std::unexpected(ReadError::unknown_field(key, kDefinitionKeys));
        }
        if (key == "expr") {
            auto expr = read_string(member);
            if (!expr) return std::unexpected(std::move(expr.error()));
            definition.expr = std::move(*expr);
            has_expr = true;
            continue;
        }
        if (key == "fill_nulls_with") {
            // A null fill counts as absent.
            if (member.is_null()) continue;
            if (!member.is_number()) {
                return std::unexpected(ReadError::invalid_type(found(member), "a number"));
            }
            // Integers pass as they are. A float must be finite, so NaN and infinity are refused.
            // The value is kept as its JSON text, e.g. 0.5 becomes "0.5".
            if (member.is_number_float() && !std::isfinite(member.get<double>())) {
                return std::unexpected(ReadError::invalid_value(found(member), "a number"));
            }
            definition.fill_nulls_with = member.dump();
            continue;
        }
        if (key == "metric") {
            auto text = read_string(member);
            if (!text) return std::unexpected(std::move(text.error()));
            metric = std::move(*text);
            continue;
        }
        if (key == "min" || key == "max") {
            // A second `min` or `max` member is refused.
            if (extreme) {
                return std::unexpected(ReadError::invalid_value(
                    Unexpected::map(), "a definition with one of `min` and `max`, not both"));
            }
            auto text = read_string(member);
            if (!text) return std::unexpected(std::move(text.error()));
            // The flag is true for `max` and false for `min`.
            extreme = Extreme{std::move(*text), key == "max"};
            continue;
        }
        // One of the kinds of a period.
        if (period) {
            return std::unexpected(ReadError::invalid_value(
                Unexpected::map(), "a definition with one of " + period_keys_text() +
                                       ", not both `" + std::string(kind_key) + "` and `" + key +
                                       "`"));
        }
        // This points into the static kDefinitionKeys rather than the loop's `key`, so it stays
        // valid after the iteration moves on.
        kind_key = kDefinitionKeys[index];
        // period_kind cannot return null here: the key is in kDefinitionKeys and is none of the
        // non-period keys handled above.
        auto read = read_period(*period_kind(key), member);
        if (!read) return std::unexpected(std::move(read.error()));
        period = std::move(*read);
    }
    if (extreme) {
        // `min` and `max` must stand alone; even a non-null `fill_nulls_with` is refused with
        // them.
        if (has_expr || metric || period || definition.fill_nulls_with) {
            return std::unexpected(ReadError::invalid_value(
                Unexpected::map(), "a `min` or `max` definition with no other member"));
        }
        definition.extreme = std::move(extreme);
        return definition;
    }
    if (has_expr && (metric || period)) {
        return std::unexpected(ReadError::invalid_value(
            Unexpected::map(), "a definition with either `expr` or `metric`, not both"));
    }
    // A period without `metric` reports `metric` as the missing field.
    if (period && !metric) return std::unexpected(ReadError::missing_field("metric"));
    if (metric && !period) {
        return std::unexpected(ReadError::invalid_value(
            Unexpected::map(), "a `metric` definition with one of " + period_keys_text()));
    }
    // An empty object, or one holding only `fill_nulls_with`, ends here reported as missing
    // `expr`.
    if (!has_expr && !metric) return std::unexpected(ReadError::missing_field("expr"));
    if (period) {
        // At this point a period implies a metric, so the dereference is sound.
        period->metric = std::move(*metric);
        definition.period = std::move(period);
    }
    return definition;
}

}  // namespace tarvix::sql
