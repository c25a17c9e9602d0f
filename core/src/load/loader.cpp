#include "core/src/load/loader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/src/base/glob.hpp"
#include "core/src/base/parallel.hpp"
#include "core/src/base/text.hpp"
#include "core/src/load/model_reader.hpp"
#include "core/src/load/path_order.hpp"

namespace tarvix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "semantic.yml";

// Reads a whole regular file as UTF-8 text; `listed_regular` as for `read_whole_file`.
std::expected<std::string, std::string> read_text_file(const fs::path& path,
                                                       bool listed_regular = false) {
    auto text = read_whole_file(path.native(), listed_regular);
    if (text && !is_valid_utf8(*text))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

std::string shown(const fs::path& path) {
    return lossy_utf8(path.native());
}

LoadError read_failed(const fs::path& path, const std::string& error) {
    return {LoadError::Kind::ReadFailed, "failed to read " + shown(path) + ": " + error};
}

LoadError parse_failed(const fs::path& path, const TextError& error) {
    return {LoadError::Kind::ParseFailed, "failed to parse " + shown(path) + ": " + error.message};
}

// Where the project at `given` keeps its manifest: the manifest file itself, or `semantic.yml`
// in the directory given.
struct ManifestPlace {
    fs::path path;
    fs::path root;  // the directory model patterns are read from
    struct stat status;
};

std::expected<ManifestPlace, LoadError> find_manifest(std::string_view path_text) {
    const fs::path given{std::string(path_text)};
    fs::path manifest_path = given;
    if (is_directory(stat_path(given.native()))) manifest_path = given / kManifestName;
    const auto status = stat_path(manifest_path.native());
    if (!is_regular_file(status)) {
        return std::unexpected(LoadError{LoadError::Kind::ManifestNotFound,
                                         "manifest not found at " + shown(manifest_path)});
    }
    fs::path root = manifest_path.has_parent_path() ? manifest_path.parent_path() : fs::path{};
    return ManifestPlace{std::move(manifest_path), std::move(root), *status};
}

// The manifest in a manifest file's text: the manifest of a version this build supports, or
// the load error.
std::expected<Manifest, LoadError> manifest_from_text(
    const fs::path& manifest_path, const std::expected<std::string, std::string>& manifest_text) {
    if (!manifest_text) return std::unexpected(read_failed(manifest_path, manifest_text.error()));
    auto manifest = read_manifest(*manifest_text);
    if (!manifest) return std::unexpected(parse_failed(manifest_path, manifest.error()));
    if (manifest->tarvix != SUPPORTED_SPEC_VERSION) {
        return std::unexpected(LoadError{
            LoadError::Kind::UnsupportedSpecVersion,
            "unsupported spec version " + std::to_string(manifest->tarvix) +
                " (this build supports version " + std::to_string(SUPPORTED_SPEC_VERSION) + ")"});
    }
    return std::move(*manifest);
}

// Reads the manifest file.
std::expected<Manifest, LoadError> read_manifest_file(const fs::path& manifest_path) {
    return manifest_from_text(manifest_path, read_text_file(manifest_path));
}

// The model in a model file's text, or the load error that names the file.
std::expected<Model, LoadError> model_from_text(
    const fs::path& path, const std::expected<std::string, std::string>& text) {
    if (!text) return std::unexpected(read_failed(path, text.error()));
    auto model = read_model(*text);
    if (!model) return std::unexpected(parse_failed(path, model.error()));
    return std::move(*model);
}

// Reads one model file.
std::expected<Model, LoadError> read_model_file(const fs::path& path, bool listed_regular) {
    return model_from_text(path, read_text_file(path, listed_regular));
}

// The files a manifest's model pattern matches, or why the pattern is no glob ("bad model
// glob ..."), the pattern read from the project root.
std::expected<std::vector<GlobMatch>, std::string> model_matches(const fs::path& root,
                                                                 const std::string& pattern) {
    auto matches = match_glob(lossy_utf8((root / pattern).native()));
    if (!matches) {
        return std::unexpected("bad model glob " + backticked(pattern) + ": " +
                               matches.error().display());
    }
    return std::move(*matches);
}

// What a reload keeps of bytes read before their file's identity settled.
std::uint64_t digest_of(std::string_view bytes) {
    return std::hash<std::string_view>{}(bytes);
}

}  // namespace

std::expected<Project, LoadError> load(std::string_view path_text, LoadWatch* watch) {
    auto place = find_manifest(path_text);
    if (!place) return std::unexpected(std::move(place.error()));

    Project project;
    project.root = std::move(place->root);

    auto manifest = read_manifest_file(place->path);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    project.manifest = std::move(*manifest);

    for (const auto& pattern : project.manifest.models) {
        auto matches = model_matches(project.root, pattern);
        if (!matches) return std::unexpected(LoadError{LoadError::Kind::BadGlob, matches.error()});
        // The pattern's files are read on a few threads, each model straight into its place;
        // the first failure in match order is the load's error, as if they had been read one
        // at a time.
        const std::size_t first = project.models.size();
        project.models.resize(first + matches->size());
        project.model_builders.resize(first + matches->size());
        std::vector<std::optional<LoadError>> failures(matches->size());
        // With a watch and enough files, other threads read while this one hands each model
        // over as it comes; otherwise the models are handed over once all are read.
        const bool watched = watch != nullptr && watch->model_read;
        const bool handing_over = watched && worker_count(matches->size()) > 1;
        Handover handover;
        const auto read = [&](std::size_t i, std::size_t worker) {
            const fs::path matched(std::move((*matches)[i].path));
            auto model = read_model_file(matched, (*matches)[i].regular_file);
            if (!model) {
                failures[i] = std::move(model.error());
                return false;
            }
            project.models[first + i] = {relative_to_root(matched, project.root),
                                         std::move(*model)};
            project.model_builders.record(first + i, worker);
            if (handing_over) handover.give(first + i);
            return true;
        };
        if (!handing_over) {
            run_in_order(matches->size(), read);
            const bool all_read = std::ranges::none_of(
                failures,
                [](const std::optional<LoadError>& failure) { return failure.has_value(); });
            if (watched && all_read) {
                for (std::size_t i = 0; i < matches->size(); ++i) {
                    watch->model_read(first + i, project.models[first + i].model);
                }
            }
        } else {
            drain_beside(
                handover, [&] { run_in_order(matches->size(), read); },
                [&](std::size_t index) { watch->model_read(index, project.models[index].model); });
        }
        for (auto& failure : failures) {
            if (failure) return std::unexpected(std::move(*failure));
        }
    }

    auto order = sort_by_path(project);
    if (watch != nullptr) watch->read_order = std::move(order);
    return project;
}

namespace {

// The names of model files as issues give them, in path order, each once.
std::vector<std::string> named_in_order(std::vector<fs::path> paths) {
    std::stable_sort(paths.begin(), paths.end(), path_less);
    std::vector<std::string> names;
    for (const auto& path : paths) {
        std::string name = lossy_utf8(path.native());
        if (names.empty() || names.back() != name) names.push_back(std::move(name));
    }
    return names;
}

// Puts a prepared reload together; `keep(place)` gives the previous project's model at `place`.
template <class Keep>
TrackedProject assemble(PendingReload&& pending, Keep&& keep) {
    TrackedProject tracked;
    tracked.project.root = std::move(pending.root);
    tracked.project.manifest = std::move(pending.manifest);
    tracked.manifest = pending.manifest_identity;
    tracked.manifest_unsettled = pending.manifest_unsettled;
    tracked.project.models.reserve(pending.sources.size());
    for (std::size_t i = 0; i < pending.sources.size(); ++i) {
        tracked.project.models.push_back(pending.fresh[i] ? std::move(*pending.fresh[i])
                                                          : keep(pending.kept[i]));
    }
    const auto order = sort_by_path(tracked.project);
    tracked.sources.reserve(order.size());
    tracked.identities.reserve(order.size());
    tracked.unsettled.reserve(order.size());
    for (const std::size_t i : order) {
        tracked.sources.push_back(std::move(pending.sources[i]));
        tracked.identities.push_back(pending.identities[i]);
        tracked.unsettled.push_back(pending.unsettled[i]);
    }
    return tracked;
}

}  // namespace

std::expected<PendingReload, LoadError> prepare_reload(std::string_view path_text,
                                                       const TrackedProject* previous) {
    // Each identity is taken before the file is read: a file written in between is then read
    // again next time, never taken for unchanged with content older than its identity. A file
    // whose identity had not settled when it was read is read again however it looks, and
    // counts as changed only when its bytes differ from those read.
    const std::int64_t manifest_looked_ns = wall_clock_ns();
    auto place = find_manifest(path_text);
    if (!place) return std::unexpected(std::move(place.error()));
    const fs::path& manifest_path = place->path;

    PendingReload pending;
    pending.root = std::move(place->root);
    pending.manifest_identity = identity_of(place->status);
    const bool manifest_same_place = previous != nullptr &&
                                     previous->manifest == pending.manifest_identity &&
                                     previous->project.root == pending.root;
    if (manifest_same_place && !previous->manifest_unsettled) {
        pending.manifest = previous->project.manifest;
    } else {
        const auto text = read_text_file(manifest_path);
        bool same = false;
        const bool unsettled = !identity_settled(pending.manifest_identity, manifest_looked_ns);
        if (text && (unsettled || manifest_same_place)) {
            const std::uint64_t digest = digest_of(*text);
            if (unsettled) pending.manifest_unsettled = digest;
            same = manifest_same_place && previous->manifest_unsettled == digest;
        }
        if (same) {
            pending.manifest = previous->project.manifest;
        } else {
            auto manifest = manifest_from_text(manifest_path, text);
            if (!manifest) return std::unexpected(std::move(manifest.error()));
            pending.manifest = std::move(*manifest);
            pending.changes.manifest = previous != nullptr;
        }
    }

    std::unordered_map<std::string_view, std::size_t> before;  // previous source -> its place
    std::vector<bool> seen;
    if (previous != nullptr) {
        before.reserve(previous->sources.size());
        for (std::size_t i = 0; i < previous->sources.size(); ++i)
            before.emplace(previous->sources[i], i);
        seen.resize(previous->sources.size());
    }
    std::vector<fs::path> added;
    std::vector<fs::path> changed;
    for (const auto& pattern : pending.manifest.models) {
        auto matches = model_matches(pending.root, pattern);
        if (!matches) return std::unexpected(LoadError{LoadError::Kind::BadGlob, matches.error()});
        const std::size_t first = pending.sources.size();
        const std::size_t count = matches->size();
        const std::int64_t looked_ns = wall_clock_ns();
        std::vector<std::optional<FileIdentity>> identities(count);
        run_in_order(count, [&](std::size_t i) {
            const auto status = stat_path((*matches)[i].path);
            if (status) identities[i] = identity_of(*status);
            return true;
        });
        std::vector<std::size_t> to_read;
        // Beside `to_read`: the digest a file whose identity had not settled was read with, when
        // it is read again only to compare.
        std::vector<std::optional<std::uint64_t>> compare_with;
        for (std::size_t i = 0; i < count; ++i) {
            pending.sources.push_back(std::move((*matches)[i].path));
            pending.identities.push_back(identities[i].value_or(FileIdentity{}));
            pending.unsettled.emplace_back();
            pending.fresh.emplace_back();
            pending.kept.push_back(0);
            const std::string& source = pending.sources.back();
            const auto found = previous != nullptr ? before.find(source) : before.end();
            if (found != before.end()) seen[found->second] = true;
            if (found != before.end() && identities[i] == previous->identities[found->second]) {
                pending.kept.back() = found->second;
                if (!previous->unsettled[found->second]) continue;
                to_read.push_back(i);
                compare_with.push_back(previous->unsettled[found->second]);
                continue;
            }
            to_read.push_back(i);
            compare_with.emplace_back();
            if (previous == nullptr) continue;
            (found == before.end() ? added : changed)
                .push_back(relative_to_root(source, pending.root));
        }
        // Files that did not change cannot fail, so the first failure among those read is the
        // first a whole load would meet.
        std::vector<std::optional<LoadError>> failures(to_read.size());
        std::vector<char> differ(to_read.size(), 0);  // read again to compare, and not the same
        run_in_order(to_read.size(), [&](std::size_t k) {
            const std::size_t at = first + to_read[k];
            const fs::path source(pending.sources[at]);
            const auto text = read_text_file(source, false);
            const bool unsettled = !identity_settled(pending.identities[at], looked_ns);
            if (text && (unsettled || compare_with[k])) {
                const std::uint64_t digest = digest_of(*text);
                if (unsettled) pending.unsettled[at] = digest;
                if (compare_with[k] == digest) return true;  // as it was read
            }
            differ[k] = compare_with[k].has_value();
            auto model = model_from_text(source, text);
            if (!model) {
                failures[k] = std::move(model.error());
                return false;
            }
            pending.fresh[at] =
                ModelEntry{relative_to_root(source, pending.root), std::move(*model)};
            return true;
        });
        for (auto& failure : failures) {
            if (failure) return std::unexpected(std::move(*failure));
        }
        for (std::size_t k = 0; k < to_read.size(); ++k) {
            if (differ[k])
                changed.push_back(
                    relative_to_root(pending.sources[first + to_read[k]], pending.root));
        }
    }

    if (previous != nullptr) {
        std::vector<fs::path> removed;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // A file matched twice is looked up by its first place.
            if (seen[i] || seen[before.at(previous->sources[i])]) continue;
            removed.push_back(relative_to_root(previous->sources[i], previous->project.root));
        }
        pending.changes.added = named_in_order(std::move(added));
        pending.changes.changed = named_in_order(std::move(changed));
        pending.changes.removed = named_in_order(std::move(removed));
    }
    return pending;
}

TrackedProject finish_reload(PendingReload&& pending, const TrackedProject& previous) {
    return assemble(std::move(pending),
                    [&](std::size_t place) { return ModelEntry(previous.project.models[place]); });
}

TrackedProject finish_reload(PendingReload&& pending, TrackedProject&& previous) {
    // A file matched by two patterns is kept twice: copied while another use is left, then moved.
    std::vector<std::size_t> uses(previous.project.models.size());
    for (std::size_t i = 0; i < pending.kept.size(); ++i) {
        if (!pending.fresh[i]) ++uses[pending.kept[i]];
    }
    auto& models = previous.project.models;
    previous.project.model_builders.forget();
    return assemble(std::move(pending), [&](std::size_t place) {
        if (--uses[place] > 0) return ModelEntry(models[place]);
        return std::move(models[place]);
    });
}

std::expected<TrackedProject, LoadError> load_tracked(std::string_view path) {
    auto pending = prepare_reload(path, nullptr);
    if (!pending) return std::unexpected(std::move(pending.error()));
    return finish_reload(std::move(*pending), TrackedProject{});
}

}  // namespace tarvix

namespace tarvix {
namespace {

// A file's text for a check: its override, or what the file holds.
std::expected<std::string, std::string> check_text(const fs::path& path, const std::string& file,
                                                   const Overrides& overrides,
                                                   bool listed_regular = false) {
    const auto given = overrides.find(file);
    if (given != overrides.end()) return given->second;
    return read_text_file(path, listed_regular);
}

// One file read for a check: its events read into a record and a position index, or the one
// finding that says why it could not be.
template <class Record>
std::optional<Finding> read_checked(const std::expected<std::string, std::string>& text,
                                    const std::string& file, std::string_view not_record_rule,
                                    Record& record, PositionIndex& positions) {
    if (!text)
        return Finding{file, {}, "read-error", Severity::Error, "failed to read: " + text.error()};
    auto events = read_yaml_events(*text);
    if (!events) {
        return Finding{file, span_at(events.error()), "parse-error", Severity::Error,
                       events.error().message_without_place()};
    }
    std::expected<Record, TextError> read;
    if constexpr (std::is_same_v<Record, Model>) {
        read = read_model(*events);
    } else {
        read = read_manifest(*events);
    }
    positions = PositionIndex::build(*events, *text);
    if (!read) {
        // The place of a missing key is its mapping's start; the key path names the entry.
        return Finding{file, span_at(read.error()), std::string(not_record_rule), Severity::Error,
                       read.error().message_without_place()};
    }
    record = std::move(*read);
    return std::nullopt;
}

}  // namespace

std::expected<CheckLoad, LoadError> load_for_check(std::string_view path_text,
                                                   const Overrides& overrides) {
    for (const auto& [file, text] : overrides) {
        if (!is_valid_utf8(text)) {
            return std::unexpected(
                LoadError{LoadError::Kind::ReadFailed,
                          "override for " + backticked(lossy_utf8(file)) + " is not valid UTF-8"});
        }
        if (text.find('\0') != std::string::npos) {
            return std::unexpected(
                LoadError{LoadError::Kind::ReadFailed,
                          "override for " + backticked(lossy_utf8(file)) + " holds a NUL byte"});
        }
    }
    auto place = find_manifest(path_text);
    if (!place) return std::unexpected(std::move(place.error()));
    const fs::path& manifest_path = place->path;

    CheckLoad out;
    Project project;
    project.root = std::move(place->root);
    out.manifest_file = shown(manifest_path.filename());
    Manifest manifest;
    if (auto fault =
            read_checked(check_text(manifest_path, out.manifest_file, overrides), out.manifest_file,
                         "invalid-manifest", manifest, out.manifest_positions)) {
        out.faults.push_back(std::move(*fault));
        return out;
    }
    if (manifest.tarvix != SUPPORTED_SPEC_VERSION) {
        out.faults.push_back({out.manifest_file, out.manifest_positions.find({{"tarvix"}}),
                              "unsupported-version", Severity::Error,
                              "unsupported spec version " + std::to_string(manifest.tarvix) +
                                  " (this build supports version " +
                                  std::to_string(SUPPORTED_SPEC_VERSION) + ")"});
        return out;
    }
    project.manifest = std::move(manifest);

    std::vector<PositionIndex> positions;
    for (std::size_t p = 0; p < project.manifest.models.size(); ++p) {
        const std::string& pattern = project.manifest.models[p];
        auto matches = model_matches(project.root, pattern);
        if (!matches) {
            out.faults.push_back(
                {out.manifest_file,
                 out.manifest_positions.find(parse_path("models.#", static_cast<std::uint32_t>(p))),
                 "bad-glob", Severity::Error, std::move(matches.error())});
            continue;
        }
        const std::size_t count = matches->size();
        if (count == 0) {
            // Valid, but most often a typo or a moved folder: the project silently loses tables.
            out.faults.push_back(
                {out.manifest_file,
                 out.manifest_positions.find(parse_path("models.#", static_cast<std::uint32_t>(p))),
                 "unmatched-pattern", Severity::Warning,
                 "model pattern " + backticked(pattern) + " matches no file"});
            continue;
        }
        std::vector<std::optional<ModelEntry>> entries(count);
        std::vector<PositionIndex> indexes(count);
        std::vector<std::optional<Finding>> faults(count);
        run_in_order(count, [&](std::size_t i) {
            const fs::path matched((*matches)[i].path);
            fs::path relative = relative_to_root(matched, project.root);
            const std::string file = shown(relative);
            Model model;
            faults[i] =
                read_checked(check_text(matched, file, overrides, (*matches)[i].regular_file), file,
                             "invalid-model", model, indexes[i]);
            if (!faults[i]) entries[i] = ModelEntry{std::move(relative), std::move(model)};
            return true;
        });
        for (std::size_t i = 0; i < count; ++i) {
            if (faults[i]) {
                out.faults.push_back(std::move(*faults[i]));
                continue;
            }
            project.models.push_back(std::move(*entries[i]));
            positions.push_back(std::move(indexes[i]));
        }
    }
    const auto order = sort_by_path(project);
    out.positions.reserve(positions.size());
    for (const std::size_t i : order) out.positions.push_back(std::move(positions[i]));
    out.project = std::move(project);
    return out;
}

}  // namespace tarvix
