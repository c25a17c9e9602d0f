#include "parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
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
        std::size_t failing;  // 2000: none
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

}  // namespace
}  // namespace tarvix
