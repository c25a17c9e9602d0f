/*
 * Checks `WarmProject`, which opens a project directory once, holds the loaded state and, on
 * `refresh`, reports which model files were added, changed or removed and whether the manifest
 * changed. Tests write real files through `TempProject`, then compare each refreshed state, as
 * JSON via `as_json`, with what a cold `load` of the same files gives. `state()` hands out shared
 * handles: a held one stays as it was, a refresh with no changes keeps the same one, and a failed
 * refresh keeps the last good one. The last tests run readers and refreshes on several threads.
 */
#include "core/src/load/warm_project.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/src/emit/model_json.hpp"
#include "core/src/load/loader.hpp"
#include "scratch_directory.hpp"

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// The manifest ends inside the `models` list, so cases add patterns by appending lines.
constexpr std::string_view kManifest =
    "tarvix: 1\nproject:\n  name: p\nmodels:\n  - models/*.yml\n";

// Builds model YAML whose column count, `c0` upward, serves as a version marker that tests read
// back.
std::string model(std::string_view table, int columns = 1) {
    std::string text = "version: 1\nsource:\n  format: parquet\n  location: x\ntable:\n  name: ";
    text += table;
    text += "\ncolumns:\n";
    for (int i = 0; i < columns; ++i)
        text += "  - name: c" + std::to_string(i) + "\n    type: integer\n";
    return text;
}

// A project directory in a scratch directory. Every file written gets a modification time of
// its own, so that two writes within one tick of the file system's clock still differ.
class TempProject : public ScratchDirectory {
  public:
    TempProject() : ScratchDirectory("tarvix-warm") {}

    // String form of the root, as `WarmProject::open` and `load` take it.
    std::string root() const { return ScratchDirectory::root().string(); }

    // Written beside and renamed into place, as editors save, so that a refresh on another
    // thread sees the old file or the new one, never half of it.
    void write(std::string_view relative, std::string_view text) {
        const fs::path path = base() / relative;
        // The counter gives each write its own temporary name.
        const fs::path written = base() / (".saving-" + std::to_string(++stamps_));
        fs::create_directories(path.parent_path());
        std::ofstream(written, std::ios::binary | std::ios::trunc) << text;
        // The time set is now plus the number of writes so far; for example, the third write is
        // three seconds ahead, so each write ends later than every earlier one.
        fs::last_write_time(written,
                            fs::file_time_type::clock::now() + std::chrono::seconds(stamps_));
        // The rename replaces any file already at `path`.
        fs::rename(written, path);
    }
    void remove(std::string_view relative) { fs::remove(base() / relative); }
    // A refresh sees a rename as one removal and one addition.
    void rename(std::string_view from, std::string_view to) {
        fs::rename(base() / from, base() / to);
    }

  private:
    const fs::path& base() const { return ScratchDirectory::root(); }

    // Number of writes so far; it feeds both the temporary names and the time offsets.
    int stamps_ = 0;
};

// The project as a fresh `load` of the same files gives it, as JSON: what a refreshed state
// must equal.
nlohmann::json as_json(const Project& project) {
    nlohmann::json models = nlohmann::json::array();
    // Each model is keyed by its file and serialized with `to_json`, in the project's order, so
    // equal JSON means the same files, order and content.
    for (const auto& entry : project.models) models.push_back({entry.file(), to_json(entry.model)});
    return {{"root", project.root.string()},
            {"name", project.manifest.project.name},
            {"patterns", project.manifest.models},
            {"models", models}};
}

// The expected `ReloadChanges`; each list is compared in order.
struct Changes {
    bool manifest = false;
    std::vector<std::string> added, changed, removed;
};

void expect_changes(const ReloadChanges& got, const Changes& want, const std::string& name) {
    EXPECT_EQ(got.manifest, want.manifest) << name;
    EXPECT_EQ(got.added, want.added) << name;
    EXPECT_EQ(got.changed, want.changed) << name;
    EXPECT_EQ(got.removed, want.removed) << name;
}

TEST(WarmProject, RefreshTakesExactlyWhatChanged) {
    struct Case {
        const char* name;
        std::function<void(TempProject&)> edit;
        Changes changes;
    };
    // Each case starts from the state the previous one left.
    const Case cases[] = {
        {"nothing", [](TempProject&) {}, {}},
        {"one file edited",
         [](TempProject& p) { p.write("models/b.yml", model("b", 3)); },
         {false, {}, {"models/b.yml"}, {}}},
        {"a file added",
         [](TempProject& p) { p.write("models/c.yml", model("c")); },
         {false, {"models/c.yml"}, {}, {}}},
        {"a file removed",
         [](TempProject& p) { p.remove("models/a.yml"); },
         {false, {}, {}, {"models/a.yml"}}},
        {"a file renamed",
         [](TempProject& p) { p.rename("models/c.yml", "models/0.yml"); },
         {false, {"models/0.yml"}, {}, {"models/c.yml"}}},
        {"a file that no pattern matches",
         [](TempProject& p) { p.write("models/deep/d.yml", model("d")); },
         {}},
        {"the manifest adds a pattern that now matches",
         [](TempProject& p) {
             // Adds a pattern for `models/deep`, so `d.yml`, written earlier, is now added and the
             // manifest counts as changed.
             p.write("semantic.yml", std::string(kManifest) + "  - models/deep/*.yml\n");
         },
         {true, {"models/deep/d.yml"}, {}, {}}},
        {"a second pattern matches a file again",
         [](TempProject& p) {
             // `models/b.yml` is now matched by two patterns yet tracked once, so only the
             // manifest change is reported.
             p.write("semantic.yml",
                     std::string(kManifest) + "  - models/deep/*.yml\n  - models/b.yml\n");
         },
         {true, {}, {}, {}}},
        {"the twice-matched file edited",
         [](TempProject& p) { p.write("models/b.yml", model("b", 2)); },
         {false, {}, {"models/b.yml"}, {}}},
        {"a directory starts to match",
         [](TempProject& p) { p.write("models/deep/e.yml", model("e")); },
         {false, {"models/deep/e.yml"}, {}, {}}},
        {"the twice-matched file removed",
         [](TempProject& p) { p.remove("models/b.yml"); },
         {false, {}, {}, {"models/b.yml"}}},
    };
    TempProject project;
    project.write("semantic.yml", kManifest);
    project.write("models/a.yml", model("a"));
    project.write("models/b.yml", model("b"));
    auto warm = WarmProject::open(project.root());
    ASSERT_TRUE(warm) << warm.error().message;
    for (const Case& c : cases) {
        // Kept across the edit to compare with the state after the refresh.
        const auto before = warm->state();
        c.edit(project);
        const auto changes = warm->refresh();
        ASSERT_TRUE(changes) << c.name << ": " << changes.error().message;
        expect_changes(*changes, c.changes, c.name);
        const auto after = warm->state();
        // Nothing changed: the very same state; otherwise a new one, and the one held before
        // stays as it was.
        EXPECT_EQ(after == before, !changes->any()) << c.name;
        // A cold load of the same files is the reference for the refreshed state.
        auto fresh = load(project.root());
        ASSERT_TRUE(fresh) << c.name;
        EXPECT_EQ(as_json(after->tracked.project), as_json(*fresh)) << c.name;
        // One source and one identity per model, so these lists keep pace with the models after
        // each refresh.
        EXPECT_EQ(after->tracked.sources.size(), after->tracked.project.models.size()) << c.name;
        EXPECT_EQ(after->tracked.identities.size(), after->tracked.project.models.size()) << c.name;
    }
}

// A held state is never touched by a refresh, whether or not its models could have been moved.
TEST(WarmProject, HeldStateSurvivesRefresh) {
    TempProject project;
    project.write("semantic.yml", kManifest);
    project.write("models/a.yml", model("a", 2));
    project.write("models/b.yml", model("b", 2));
    auto warm = WarmProject::open(project.root());
    ASSERT_TRUE(warm);
    // Held through both refreshes; its JSON must not move.
    const auto held = warm->state();
    const auto before = as_json(held->tracked.project);
    project.write("models/a.yml", model("a", 5));
    ASSERT_TRUE(warm->refresh());
    EXPECT_EQ(as_json(held->tracked.project), before);
    project.write("models/a.yml", model("a", 6));
    ASSERT_TRUE(warm->refresh());  // nobody holds the current state: its models move on
    auto fresh = load(project.root());
    ASSERT_TRUE(fresh);
    // After both refreshes, the current state matches a cold load.
    EXPECT_EQ(as_json(warm->state()->tracked.project), as_json(*fresh));
}

TEST(WarmProject, FailedRefreshKeepsTheLastGoodState) {
    struct Case {
        const char* name;
        const char* file;
        std::string broken;
        std::string error_start;
    };
    const Case cases[] = {
        {"a model that does not parse", "models/a.yml", "version: 1\ncolumns: [\n",
         "failed to parse "},
        {"a manifest that does not parse", "semantic.yml", "tarvix: 1\n", "failed to parse "},
        {"a bad pattern", "semantic.yml",
         "tarvix: 1\nproject:\n  name: p\nmodels:\n  - models/***.yml\n", "bad model glob "},
        {"another spec version", "semantic.yml", "tarvix: 2\nproject:\n  name: p\nmodels: []\n",
         "unsupported spec version 2"},
    };
    for (const Case& c : cases) {
        TempProject project;
        project.write("semantic.yml", kManifest);
        project.write("models/a.yml", model("a"));
        auto warm = WarmProject::open(project.root());
        ASSERT_TRUE(warm) << c.name;
        const auto good = warm->state();
        // Content to restore once the broken file is reported, chosen by which file the case
        // breaks.
        const std::string original =
            c.file == std::string_view("semantic.yml") ? std::string(kManifest) : model("a");
        project.write(c.file, c.broken);
        const auto failed = warm->refresh();
        ASSERT_FALSE(failed) << c.name;
        const auto cold = load(project.root());
        ASSERT_FALSE(cold) << c.name;
        // The refresh reports the same message as a cold load of the broken files.
        EXPECT_EQ(failed.error().message, cold.error().message) << c.name;
        EXPECT_TRUE(failed.error().message.starts_with(c.error_start))
            << c.name << ": " << failed.error().message;
        // The same handle as before the failed refresh.
        EXPECT_EQ(warm->state(), good) << c.name;
        // Fixed again: the files are as they were, but written anew.
        project.write(c.file, original + "\n");
        const auto fixed = warm->refresh();
        ASSERT_TRUE(fixed) << c.name << ": " << fixed.error().message;
        // The rewritten files count as a change although their content matches the good state, and
        // the new state equals the good one as JSON.
        EXPECT_TRUE(fixed->any()) << c.name;
        EXPECT_EQ(as_json(warm->state()->tracked.project), as_json(good->tracked.project))
            << c.name;
    }
    // An empty scratch directory has no manifest, so `open` fails with a message naming the root
    // joined with `/semantic.yml`.
    TempProject gone;
    EXPECT_EQ(WarmProject::open(gone.root()).error().message,
              "manifest not found at " + gone.root() + "/semantic.yml");
}

// Readers on several threads while another thread refreshes: every state a reader sees is one
// whole version of the files (all models have the same number of columns), and versions only
// go forward.
TEST(WarmProject, ReadersSeeWholeVersionsWhileRefreshing) {
    constexpr int kModels = 12;
    constexpr int kVersions = 40;
    TempProject project;
    project.write("semantic.yml", kManifest);
    const auto write_version = [&](int version) {
        for (int i = 0; i < kModels; ++i) {
            project.write("models/m" + std::to_string(i) + ".yml",
                          model("m" + std::to_string(i), version));
        }
    };
    write_version(1);
    auto warm = WarmProject::open(project.root());
    ASSERT_TRUE(warm);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> backwards{0};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            // Column count of the last state this reader saw; starting at 0 lets any first version
            // pass.
            std::size_t last = 0;
            while (!done.load()) {
                const auto state = warm->state();
                const std::size_t columns =
                    state->tracked.project.models.front().model.columns.size();
                for (const auto& entry : state->tracked.project.models) {
                    if (entry.model.columns.size() != columns) ++torn;
                }
                if (state->tracked.project.models.size() != kModels) ++torn;
                // A smaller count than last time means an older version was seen after a newer
                // one.
                if (columns < last) ++backwards;
                last = columns;
            }
        });
    }
    for (int version = 2; version <= kVersions; ++version) {
        // The files of one version are written while no refresh runs, so each refresh finds one
        // whole version.
        write_version(version);
        const auto changes = warm->refresh();
        ASSERT_TRUE(changes);
        // Each version rewrites all twelve files, so each refresh reports all of them changed.
        EXPECT_EQ(changes->changed.size(), std::size_t{kModels});
    }
    done = true;
    // Clearing the vector joins each reader, whose loop ends once `done` is set.
    readers.clear();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    // The final state holds version 40, that is, 40 columns.
    EXPECT_EQ(warm->state()->tracked.project.models.front().model.columns.size(),
              std::size_t{kVersions});
}

// Refreshes from several threads at once take turns, and readers keep reading meanwhile.
TEST(WarmProject, ConcurrentRefreshesTakeTurns) {
    TempProject project;
    project.write("semantic.yml", kManifest);
    project.write("models/a.yml", model("a", 1));
    auto warm = WarmProject::open(project.root());
    ASSERT_TRUE(warm);
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 3; ++t) {
            // Only thread 0 writes, cycling `a.yml` through 1 to 4 columns, while all three
            // refresh and read at once.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 30; ++i) {
                    if (t == 0) project.write("models/a.yml", model("a", 1 + i % 4));
                    if (!warm->refresh()) ++failures;
                    // Every state read must still hold exactly one model.
                    if (warm->state()->tracked.project.models.size() != 1) ++failures;
                }
            });
        }
    }
    // The inner block has ended, so every jthread has joined before the count is read.
    EXPECT_EQ(failures.load(), 0);
    // One more refresh takes in the last write, from i = 29, which had 1 + 29 % 4 = 2 columns.
    ASSERT_TRUE(warm->refresh());
    EXPECT_EQ(warm->state()->tracked.project.models.front().model.columns.size(),
              std::size_t{1 + 29 % 4});
}

}  // namespace
}  // namespace tarvix
