#include "core/src/base/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvix {
namespace {

// The outcome must be that of running the tasks one at a time in order and stopping at the
// first failure, however the threads interleave.
TEST(RunInOrder, EveryTaskBeforeTheFirstFailureRunsOnce) {
    struct Case {
        const char* name;
        std::size_t count;
        std::vector<std::size_t> failing;
    };
    const Case cases[] = {
        {"no failure", 2000, {}},
        {"one failure in the middle", 2000, {1000}},
        {"several failures, the first in order decides", 2000, {1900, 17, 400}},
        {"the first task fails", 2000, {0}},
        {"the last task fails", 2000, {1999}},
        {"a handful of tasks", 3, {1}},
        {"no tasks", 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::atomic<int>> runs(c.count);
        run_in_order(c.count, [&](std::size_t i) {
            ++runs[i];
            return std::find(c.failing.begin(), c.failing.end(), i) == c.failing.end();
        });
        const std::size_t first =
            c.failing.empty() ? c.count : *std::min_element(c.failing.begin(), c.failing.end());
        for (std::size_t i = 0; i < c.count; ++i) {
            if (i <= first) {
                EXPECT_EQ(runs[i], 1) << c.name << ": task " << i;
            } else {
                EXPECT_LE(runs[i], 1) << c.name << ": task " << i;
            }
        }
    }
}

TEST(RunInOrder, AnExceptionIsRethrownOnlyWhenNothingStoppedBeforeIt) {
    struct Case {
        const char* name;
        std::vector<std::size_t> throwing;
        std::size_t failing;   // 2000: none
        const char* rethrown;  // nullptr: none
    };
    const Case cases[] = {
        {"a failure before the exception", {1500}, 300, nullptr},
        {"the exception before a failure", {300}, 1500, "300"},
        {"two exceptions, the earlier wins", {1700, 250}, 2000, "250"},
        {"an exception at the first task", {0}, 1, "0"},
    };
    for (const Case& c : cases) {
        std::string caught;
        try {
            run_in_order(2000, [&](std::size_t i) {
                if (std::find(c.throwing.begin(), c.throwing.end(), i) != c.throwing.end()) {
                    throw std::runtime_error(std::to_string(i));
                }
                return i != c.failing;
            });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, c.rethrown ? c.rethrown : "") << c.name;
    }
}

TEST(WorkerCount, AHandfulOfTasksRunsOnTheCallingThreadAlone) {
    for (std::size_t tasks : {0u, 1u, 7u}) EXPECT_EQ(worker_count(tasks), 1u) << tasks;
    EXPECT_GE(worker_count(1'000'000), 1u);
}

// Work on another thread hands numbers over while the calling thread takes them: every number
// arrives once, in the order given, and a failure of the work comes back only after the
// calling thread has taken everything given before it.
TEST(DrainBeside, NumbersHandedOverArriveOnceInOrder) {
    for (const bool fails : {false, true}) {
        Handover handover;
        std::vector<std::size_t> taken;
        const auto run = [&] {
            drain_beside(
                handover,
                [&] {
                    for (std::size_t i = 0; i < 5000; ++i) {
                        handover.give(i);
                        if (fails && i == 2999) throw std::runtime_error("stopped");
                    }
                },
                [&](std::size_t number) { taken.push_back(number); });
        };
        if (fails) {
            EXPECT_THROW(run(), std::runtime_error);
        } else {
            run();
        }
        ASSERT_EQ(taken.size(), fails ? 3000u : 5000u);
        for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], i);
    }
}

// An item that notes, in a slot of its own, the thread that freed it.
class Freed {
  public:
    explicit Freed(std::thread::id* slot) : slot_(slot) {}
    Freed(Freed&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
    Freed& operator=(Freed&& other) noexcept {
        std::swap(slot_, other.slot_);
        return *this;
    }
    ~Freed() {
        if (slot_ != nullptr) *slot_ = std::this_thread::get_id();
    }

  private:
    std::thread::id* slot_;
};

// Threads still running are told apart by their ids, and none is joined before every worker has
// started, so two workers never share an id.
TEST(FreeByBuilder, EachWorkersItemsAreFreedOnOneThreadOfTheirOwnBeforeItReturns) {
    const std::vector<std::uint8_t> built_by{0, 1, 2, 1, 0, 2, 2};
    std::vector<std::thread::id> freed_on(built_by.size());
    {
        std::vector<Freed> items;
        for (auto& slot : freed_on) items.emplace_back(&slot);
        free_by_builder(std::span<Freed>(items), built_by);
        for (std::size_t i = 0; i < built_by.size(); ++i) {
            ASSERT_NE(freed_on[i], std::thread::id{}) << i;
            EXPECT_EQ(built_by[i] == 0, freed_on[i] == std::this_thread::get_id()) << i;
            for (std::size_t j = 0; j < built_by.size(); ++j) {
                EXPECT_EQ(built_by[i] == built_by[j], freed_on[i] == freed_on[j]) << i << " " << j;
            }
        }
        std::fill(freed_on.begin(), freed_on.end(), std::thread::id{});
    }
    // What is left in the vector are moved-from shells that free nothing again.
    EXPECT_EQ(freed_on, std::vector<std::thread::id>(built_by.size()));
}

TEST(FreeByBuilder, LeavesItemsAloneWithoutSeveralBuilders) {
    struct Case {
        std::size_t items;
        std::vector<std::uint8_t> built_by;
    };
    const std::vector<Case> cases{
        {3, {}},         // not loaded on threads
        {3, {0, 0, 0}},  // loaded on the calling thread alone
        {3, {0, 1}},     // does not describe these items
    };
    for (const Case& c : cases) {
        std::vector<std::thread::id> freed_on(c.items);
        std::vector<Freed> items;
        for (auto& slot : freed_on) items.emplace_back(&slot);
        free_by_builder(std::span<Freed>(items), c.built_by);
        EXPECT_EQ(freed_on, std::vector<std::thread::id>(c.items)) << c.built_by.size();
    }
}

// The record follows the items through a reordering; a copy, or a record that no longer
// describes the items, frees nothing.
TEST(Builders, FreesEachItemWithItsBuilderAfterReorderingAndCopiesFreeNothing) {
    constexpr std::size_t kItems = 4;
    std::vector<std::thread::id> freed_on(kItems);
    std::vector<Freed> items;
    for (auto& slot : freed_on) items.emplace_back(&slot);
    Builders builders;
    builders.resize(kItems);
    for (std::size_t i = 0; i < kItems; ++i) builders.record(i, i % 2);
    // Items 0 and 2 were built by the calling thread; they now stand at places 1 and 3.
    const std::vector<std::size_t> order{1, 0, 3, 2};
    std::vector<Freed> reordered;
    for (const std::size_t place : order) reordered.push_back(std::move(items[place]));
    builders.reorder(order);

    const Builders copy = builders;
    copy.free(std::span<Freed>(reordered));
    Builders stale = builders;
    stale = builders;
    stale.reorder(std::vector<std::size_t>{0, 1});
    stale.free(std::span<Freed>(reordered));
    EXPECT_EQ(freed_on, std::vector<std::thread::id>(kItems));

    builders.free(std::span<Freed>(reordered));
    ASSERT_NE(freed_on[1], std::thread::id{});
    EXPECT_EQ(freed_on[1], freed_on[3]);
    EXPECT_NE(freed_on[1], std::this_thread::get_id());
    EXPECT_EQ(freed_on[0], std::this_thread::get_id());
    EXPECT_EQ(freed_on[2], std::this_thread::get_id());
}

}  // namespace
}  // namespace tarvix
