/*
 * Reads the project's definitions file, a YAML map whose only root key, metrics, maps definition
 * names to bodies. DefinitionsReader consumes the YAML events in one forward pass and keeps a key
 * path so errors can name their place. read_into then builds a PositionIndex from the same events
 * and gives each definition its name span. load_definitions reports failures as a LoadError, while
 * load_definitions_for_check turns them into a single Finding, reads overridden text in place of
 * the disk, and keeps no definitions on failure. An absent file is not an error: it yields no
 * definitions.
 */
#include "core/src/load/definitions_file.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/src/base/os_file.hpp"
#include "core/src/base/text.hpp"
#include "core/src/yaml/event_reader.hpp"
#include "core/src/yaml/key_path.hpp"
#include "core/src/yaml/read_error.hpp"
#include "core/src/yaml/yaml_scalars.hpp"

namespace tarvix {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 1> kRootKeys{"metrics"};

// Walks the events of a definitions file into its definitions, keeping the key path of the
// value being read so that every error names where it arose.
class DefinitionsReader : private EventReader {
  public:
    using EventReader::EventReader;

    std::expected<std::vector<ProjectDefinition>, TextError> read() {
        std::vector<ProjectDefinition> out;
        auto root = next();
        if (!root) return std::unexpected(std::move(root.error()));
        // When is_left_empty holds for the root, the file reads as having no definitions.
        if (is_left_empty(**root)) return out;
        if ((*root)->kind != YamlEventKind::MappingStart)
            return fail_type(*root, "struct Definitions");
        bool seen = false;
        while (true) {
            auto key = next();
            if (!key) return std::unexpected(std::move(key.error()));
            if ((*key)->kind == YamlEventKind::MappingEnd) return out;
            // Only the single key in kRootKeys is accepted. A non-scalar key is a type error, and
            // any other scalar is an unknown field whose error lists the allowed keys.
            if ((*key)->kind != YamlEventKind::Scalar || (*key)->text != kRootKeys[0]) {
                if ((*key)->kind != YamlEventKind::Scalar)
                    return fail_type(*key, "field identifier");
                return fail(ReadError::unknown_field((*key)->text, kRootKeys), key->mark);
            }
            // A second metrics key fails, placed at the root mapping rather than at the repeated
            // key.
            if (seen) return fail(ReadError::duplicate_field(kRootKeys[0]), root->mark);
            seen = true;
            auto value = next();
            if (!value) return std::unexpected(std::move(value.error()));
            // The step stays on path_ for the rest of this loop pass, so errors inside the value
            // name metrics first.
            const KeyPath::Step step(path_, kRootKeys[0]);
            if (auto read = read_definitions(*value, out); !read)
                return std::unexpected(std::move(read.error()));
        }
    }

  private:
    using Status = std::expected<void, TextError>;

    Status read_definitions(YamlNode head, std::vector<ProjectDefinition>& out) {
        // A metrics key with a null value means no definitions.
        if (is_null(*head)) return {};
        if (head->kind != YamlEventKind::MappingStart) return fail_type(head, "a map");
        while (true) {
            auto key = next();
            if (!key) return std::unexpected(std::move(key.error()));
            if ((*key)->kind == YamlEventKind::MappingEnd) return {};
            if ((*key)->kind != YamlEventKind::Scalar) return fail_type(*key, "a string");
            const std::string name((*key)->text);
            // names_ lives for the whole read, so each name is checked against every definition
            // read so far.
            if (!names_.insert(name).second) {
                return fail("definition " + backticked(name) + " is written twice", key->mark);
            }
            auto body = next();
            if (!body) return std::unexpected(std::move(body.error()));
            // The step is pushed after the body event is taken, so errors raised while reading the
            // body carry the definition's name in their path.
            const KeyPath::Step step(path_, std::string_view(name));
            ProjectDefinition definition;
            definition.name = name;
            if (auto read = read_body(*body, definition); !read) return read;
            out.push_back(std::move(definition));
        }
    }

    // The members of one definition: `description`, and the rest kept as JSON for the query
    // reader, which knows the kinds of definition and their members.
    Status read_body(YamlNode head, ProjectDefinition& out) {
        if (head->kind != YamlEventKind::MappingStart) return fail_type(head, "struct Definition");
        while (true) {
            auto key = next();
            if (!key) return std::unexpected(std::move(key.error()));
            if ((*key)->kind == YamlEventKind::MappingEnd) return {};
            if ((*key)->kind != YamlEventKind::Scalar) return fail_type(*key, "field identifier");
            const std::string member((*key)->text);
            // description is tracked by has_value and other members by the map, so each key may
            // appear once. A repeat is placed at the body's start, not at the key.
            if (member == "description" ? out.description.has_value()
                                        : out.members.contains(member)) {
                return fail(ReadError::duplicate_field(member), head.mark);
            }
            auto value = next();
            if (!value) return std::unexpected(std::move(value.error()));
            const KeyPath::Step step(path_, std::string_view(member));
            if (member == "description") {
                // description must be a scalar, and its text is kept as written whatever the
                // scalar's type, so `description: 3` keeps "3".
                if ((*value)->kind != YamlEventKind::Scalar) return fail_type(*value, "a string");
                out.description = std::string((*value)->text);
            } else {
                // Any other member is kept whole as JSON, its depth counted from 0.
                auto converted = to_json(*value, 0);
                if (!converted) return std::unexpected(std::move(converted.error()));
                out.members[member] = std::move(*converted);
            }
        }
    }

    // A YAML value as the JSON value a query would hold in its place. Aliases are replayed by
    // the cursor within its limits; the depth is bounded here, as alias chains can nest deeper
    // than the text does.
    std::expected<json, TextError> to_json(YamlNode head, std::size_t depth) {
        if (depth > kMaxYamlDepth) return fail("the value nests too deeply", head.mark);
        if (head->kind == YamlEventKind::SequenceStart) {
            json out = json::array();
            while (true) {
                auto item = next();
                if (!item) return std::unexpected(std::move(item.error()));
                if ((*item)->kind == YamlEventKind::SequenceEnd) return out;
                auto value = to_json(*item, depth + 1);
                if (!value) return value;
                out.push_back(std::move(*value));
            }
        }
        if (head->kind == YamlEventKind::MappingStart) {
            json out = json::object();
            while (true) {
                auto key = next();
                if (!key) return std::unexpected(std::move(key.error()));
                if ((*key)->kind == YamlEventKind::MappingEnd) return out;
                // Keys must be scalars. A repeated key overwrites the earlier value, so the last
                // one wins.
                if ((*key)->kind != YamlEventKind::Scalar) return fail_type(*key, "a string");
                const std::string name((*key)->text);
                auto value_node = next();
                if (!value_node) return std::unexpected(std::move(value_node.error()));
                auto value = to_json(*value_node, depth + 1);
                if (!value) return value;
                out[name] = std::move(*value);
            }
        }
        // Anything that is neither a sequence nor a mapping start is read as a scalar and typed by
        // scalar_value.
        const YamlScalar value = scalar_value(*head);
        switch (value.kind) {
            case YamlScalar::Kind::Null: return json(nullptr);
            case YamlScalar::Kind::Bool: return json(value.boolean);
            case YamlScalar::Kind::Float: return json(value.number);
            case YamlScalar::Kind::Integer: {
                constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
                constexpr auto kMaxNegative =
                    static_cast<YamlScalar::Magnitude>(std::numeric_limits<std::int64_t>::max()) +
                    1;
                // Non-negative integers up to 2^64 - 1 are kept unsigned. A negative one may have
                // a magnitude up to 2^63, which gives INT64_MIN, -9223372036854775808.
                if (!value.negative && value.magnitude <= kMax)
                    return json(static_cast<std::uint64_t>(value.magnitude));
                if (value.negative && value.magnitude <= kMaxNegative) {
                    // -(m - 1) - 1 stays within 64 bits for m up to 2^63.
                    return json(-static_cast<std::int64_t>(value.magnitude - 1) - 1);
                }
                // Larger magnitudes in either direction are refused rather than turned into
                // floats.
                return fail(ReadError::invalid_value(value.found(), "an integer of 64 bits"),
                            head.mark);
            }
            // The remaining scalar kinds are kept as their text.
            default: return json(std::string(value.text));
        }
    }

    std::unordered_set<std::string> names_;  // of the definitions read so far
};

// The file's text: nothing when it is absent, the reason when it cannot be read as text.
std::expected<std::optional<std::string>, std::string> definitions_text(
    const std::filesystem::path& path) {
    // Any failed stat counts as an absent file, not as a read error.
    const auto status = stat_path(path.native());
    if (!status) return std::nullopt;
    auto text = read_whole_file(path.native());
    if (!text) return std::unexpected(std::move(text.error()));
    // Text that is not valid UTF-8 is refused with a reason, as for a failed read.
    if (!is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(*text));
}

// Reads `text` into `out`, or says why it does not read: a YAML syntax error (`syntax` set),
// or a document that is not a definitions file.
std::optional<TextError> read_into(std::string_view text, DefinitionsFile& out, bool& syntax) {
    auto events = read_yaml_events(text);
    // syntax is true only when the events themselves fail to parse; errors from the reader leave
    // it false.
    syntax = !events;
    if (!events) return std::move(events.error());
    auto read = DefinitionsReader(*events).read();
    if (!read) return std::move(read.error());
    // Positions and definitions are stored only after the read succeeds, so on failure out keeps
    // what it held before.
    out.positions = PositionIndex::build(*events, text);
    out.definitions = std::move(*read);
    for (ProjectDefinition& definition : out.definitions) {
        // Each definition's span is looked up by its key path, metrics then the definition's name.
        definition.name_span = out.positions.find({{"metrics"}, {definition.name}}, true);
    }
    return std::nullopt;
}

}  // namespace

// A linear search returning the first match. Names are unique after a read, since the reader
// refuses repeats.
const ProjectDefinition* DefinitionsFile::find(std::string_view name) const {
    for (const ProjectDefinition& definition : definitions) {
        if (definition.name == name) return &definition;
    }
    return nullptr;
}

std::expected<DefinitionsFile, TextError> read_definitions(std::string_view yaml_text) {
    DefinitionsFile out;
    out.file = std::string(kDefinitionsFileName);
    bool syntax = false;
    // The syntax flag is not needed here, since every failure maps to the same TextError.
    if (auto error = read_into(yaml_text, out, syntax)) return std::unexpected(std::move(*error));
    return out;
}

std::expected<DefinitionsFile, LoadError> load_definitions(const std::filesystem::path& root) {
    const std::filesystem::path path = root / kDefinitionsFileName;
    const std::string shown = lossy_utf8(path.native());
    auto text = definitions_text(path);
    if (!text) {
        return std::unexpected(LoadError{LoadError::Kind::ReadFailed,
                                         "failed to read " + shown + ": " + text.error()});
    }
    DefinitionsFile out;
    out.file = std::string(kDefinitionsFileName);
    // No file means an empty set of definitions with the file name set.
    if (!*text) return out;
    auto read = read_definitions(**text);
    if (!read) {
        // A parse failure carries only the error's message, prefixed with the shown path.
        return std::unexpected(LoadError{LoadError::Kind::ParseFailed,
                                         "failed to parse " + shown + ": " + read.error().message});
    }
    return std::move(*read);
}

CheckedDefinitions load_definitions_for_check(const std::filesystem::path& root,
                                              const Overrides& overrides) {
    CheckedDefinitions out;
    out.definitions.file = std::string(kDefinitionsFileName);
    const std::string& file = out.definitions.file;
    std::expected<std::optional<std::string>, std::string> text;
    // An override is taken as the file's text even if no file exists on disk.
    if (const auto given = overrides.find(file); given != overrides.end()) {
        text = std::optional<std::string>(given->second);
    } else {
        text = definitions_text(root / kDefinitionsFileName);
    }
    // A read failure gives a read-error finding with an empty span, since there is no text to
    // point into.
    if (!text) {
        out.fault =
            Finding{file, {}, "read-error", Severity::Error, "failed to read: " + text.error()};
        return out;
    }
    if (!*text) return out;
    bool syntax = false;
    if (auto error = read_into(**text, out.definitions, syntax)) {
        // Syntax errors and content errors get different rule names. Both carry the error's span,
        // plus its message without the place, which the span already gives.
        out.fault = Finding{file, span_at(*error), syntax ? "parse-error" : "invalid-definitions",
                            Severity::Error, error->message_without_place()};
        // No definitions are kept alongside a fault.
        out.definitions.definitions.clear();
    }
    return out;
}

}  // namespace tarvix
