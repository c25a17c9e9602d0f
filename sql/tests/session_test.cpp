// The front door over a warm project: answers kept for the state they were planned on, the
// definitions read again when metrics.yml changes, and statements placed with their local files
// named from the project's directory.
#include "sql/src/session/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/tests/scratch_directory.hpp"

namespace tarvix::sql {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifest =
    "tarvix: 1\nproject:\n  name: p\nmodels:\n  - models/*.yml\n";

std::string orders(std::string_view revenue) {
    return "version: 1\nsource:\n  format: parquet\n  location: data/orders.parquet\ntable:\n"
           "  name: orders\ncolumns:\n  - name: id\n    type: integer\n"
           "  - name: amount\n    type: integer\nmetrics:\n  - name: revenue\n    expr: " +
           std::string(revenue) + "\n";
}

class SessionTest : public testing::Test {
  protected:
    SessionTest() : dir_("tarvix-session") {
        write("semantic.yml", kManifest);
        write("models/orders.yml", orders("SUM(amount)"));
    }

    // Written with a time of change of its own, so that two writes in one tick still differ.
    void write(std::string_view relative, std::string_view text) {
        const fs::path path = dir_.root() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        fs::last_write_time(path,
                            fs::file_time_type::clock::now() + std::chrono::seconds(++ticks_));
    }

    std::unique_ptr<Session> open() {
        auto opened = Session::open(dir_.root().string());
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? std::move(*opened) : nullptr;
    }

    static QueryInput text(std::string json) { return QueryInput{std::nullopt, std::move(json)}; }

    ScratchDirectory dir_;
    int ticks_ = 0;
};

TEST_F(SessionTest, AnAnswerIsKeptForItsStateAndPlannedAgainOnTheNext) {
    const auto session = open();
    ASSERT_TRUE(session);
    const auto query = text(R"({"metrics": ["revenue"]})");
    const auto state = session->state();
    const auto first = session->compile(*state, query, Dialect::DuckDb);
    const auto again = session->compile(*state, query, Dialect::DuckDb);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->get(), again->get());
    // Another dialect is another answer.
    const auto other = session->compile(*state, query, Dialect::Postgres);
    ASSERT_TRUE(other);
    EXPECT_NE(first->get(), other->get());

    write("models/orders.yml", orders("SUM(amount * 2)"));
    ASSERT_TRUE(session->refresh());
    const auto next = session->compile(*session->state(), query, Dialect::DuckDb);
    ASSERT_TRUE(next);
    EXPECT_NE((*next)->sql, (*first)->sql);
    EXPECT_NE((*next)->sql.find("amount\" * 2"), std::string::npos) << (*next)->sql;
}

TEST_F(SessionTest, DefinitionsAreReadAgainWhenTheirFileChanges) {
    const auto session = open();
    ASSERT_TRUE(session);
    const auto query = text(R"({"metrics": ["doubled"]})");
    // Not defined yet: refused, and the refusal is not kept.
    EXPECT_FALSE(session->compile(*session->state(), query, Dialect::DuckDb));
    write("metrics.yml", "metrics:\n  doubled:\n    expr: revenue * 2\n");
    const auto two = session->compile(*session->state(), query, Dialect::DuckDb);
    ASSERT_TRUE(two) << "defined now";
    write("metrics.yml", "metrics:\n  doubled:\n    expr: revenue * 3\n");
    const auto three = session->compile(*session->state(), query, Dialect::DuckDb);
    ASSERT_TRUE(three);
    EXPECT_NE((*two)->sql, (*three)->sql);
    EXPECT_NE((*three)->sql.find("* 3"), std::string::npos) << (*three)->sql;
}

TEST_F(SessionTest, ALocalStatementNamesItsFilesFromTheProjectDirectory) {
    const auto session = open();
    ASSERT_TRUE(session);
    const auto state = session->state();
    const auto placed =
        session->place_query(*state, text(R"({"metrics": ["revenue"]})"), std::nullopt, false);
    ASSERT_TRUE(placed.compiled);
    ASSERT_TRUE(placed.place);
    EXPECT_EQ(placed.place->connection_name, nullptr);
    // compile_query's statement names the file as declared; the local session's from the
    // project's directory, made absolute.
    EXPECT_NE(placed.compiled->sql.find("'data/orders.parquet'"), std::string::npos);
    const std::string absolute = (files_directory(state->tracked.project) + "/data/orders.parquet");
    EXPECT_TRUE(fs::path(absolute).is_absolute());
    EXPECT_NE(placed.local_sql.find("'" + absolute + "'"), std::string::npos) << placed.local_sql;
    // A connection the manifest does not have is refused, not answered locally.
    const auto elsewhere =
        session->place_query(*state, text(R"({"metrics": ["revenue"]})"), "warehouse", false);
    EXPECT_TRUE(!elsewhere.place && (!elsewhere.refused.empty() || !elsewhere.issues.empty()));
}

}  // namespace
}  // namespace tarvix::sql
