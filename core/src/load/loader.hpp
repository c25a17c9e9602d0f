// Loading a project from its directory, whole or again after its files change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/os_file.hpp"
#include "core/src/model/project.hpp"
#include "core/src/report/finding.hpp"
#include "core/src/yaml/positions.hpp"

namespace tarvix {

// A loading failure; `message` is its whole display text, e.g. "manifest not found at {}".
struct LoadError {
    enum class Kind { ReadFailed, ParseFailed, BadGlob, ManifestNotFound, UnsupportedSpecVersion };
    Kind kind;
    std::string message;
};

// Lets the caller work on the models while the rest are still being read.
struct LoadWatch {
    // Called on the calling thread with each model once it has been read, while other threads
    // read on; `index` is the model's place in the order the patterns matched the files. Models
    // read before a failure may be handed over although the load then fails.
    std::function<void(std::size_t index, const Model& model)> model_read;
    // Set when the load succeeds: for each model of the project, in project order, its index.
    std::vector<std::size_t> read_order;
};

// Loads the project at `path`: a project directory, or the manifest file itself.
// `path` is raw bytes; a path holding NUL names nothing and gives ManifestNotFound.
std::expected<Project, LoadError> load(std::string_view path, LoadWatch* watch = nullptr);

// A loaded project with what its files were when they were read, for a later reload.
struct TrackedProject {
    Project project;
    FileIdentity manifest;  // all zero when the manifest could not be looked at
    std::optional<std::uint64_t> manifest_unsettled;  // as `unsettled` below
    // Beside `project.models`: the path each model was read from, as its pattern matched it,
    // and that file's identity as seen just before it was read.
    std::vector<std::string> sources;
    std::vector<FileIdentity> identities;
    // Beside them: for a file whose identity had not settled when it was read (see
    // identity_settled), a digest of the bytes read, so that the next reload reads it again and
    // tells an edit that kept the identity from no edit.
    std::vector<std::optional<std::uint64_t>> unsettled;
};

// What a reload found, model files named as issues name them (ModelEntry::file), each list in
// path order; a renamed file is one removed and one added.
struct ReloadChanges {
    bool manifest = false;
    std::vector<std::string> added;
    std::vector<std::string> changed;
    std::vector<std::string> removed;
    bool any() const { return manifest || !added.empty() || !changed.empty() || !removed.empty(); }
};

// A reload that has read everything new and only has to be put together with the models it kept.
struct PendingReload {
    ReloadChanges changes;
    std::filesystem::path root;
    Manifest manifest;
    FileIdentity manifest_identity;
    std::optional<std::uint64_t> manifest_unsettled;
    std::vector<std::string> sources;  // in load order, as `load` would read them
    std::vector<FileIdentity> identities;
    std::vector<std::optional<std::uint64_t>> unsettled;
    // For each source: the model read now, or the place in the previous project of the one kept.
    std::vector<std::optional<ModelEntry>> fresh;
    std::vector<std::size_t> kept;
};

// Looks at the project at `path` again as `load` would read it (the manifest, its patterns
// expanded anew, each matched file's identity) and reads only the files that are new, whose
// identity moved since `previous` (all of them without one), or whose identity had not settled
// when they were read (those count as changed only when their bytes differ). Fails with exactly the
// error `load` would give for the files as they are now. `changes.any()` is false when the project
// is as `previous` has it; `previous` is only read.
std::expected<PendingReload, LoadError> prepare_reload(std::string_view path,
                                                       const TrackedProject* previous);

// The project of a prepared reload, the models it kept copied from `previous`, or moved out of
// it (which leaves `previous` only fit to be destroyed).
TrackedProject finish_reload(PendingReload&& pending, const TrackedProject& previous);
TrackedProject finish_reload(PendingReload&& pending, TrackedProject&& previous);

// `load`, noting each file's identity.
std::expected<TrackedProject, LoadError> load_tracked(std::string_view path);

// Text used instead of a file's contents, by path relative to the project root ("models/a.yml").
using Overrides = std::map<std::string, std::string, std::less<>>;

// A project read for a check: the models that read, with where each key of each file stands,
// and one finding for each file that did not read (its parser's place, or its key path's).
struct CheckLoad {
    // Absent when the manifest did not load: there is then nothing more to check.
    std::optional<Project> project;
    // Beside `project->models`.
    std::vector<PositionIndex> positions;
    // The manifest as findings name it ("semantic.yml"), and where its keys stand.
    std::string manifest_file;
    PositionIndex manifest_positions;
    std::vector<Finding> faults;
};

// Reads the project at `path` as `load` does, but on past files that do not read, taking the
// text of `overrides` (by path relative to the project root) instead of the files on disk.
// Fails only when there is no manifest to read, or an override is not UTF-8 text.
std::expected<CheckLoad, LoadError> load_for_check(std::string_view path,
                                                   const Overrides& overrides);

}  // namespace tarvix
