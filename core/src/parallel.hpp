#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarvix {

// How many threads (the calling one included) are worth starting for `tasks` independent tasks
// of about a file's work each: the cores this process may run on, and none for a handful.
std::size_t worker_count(std::size_t tasks);

// The most threads `run_in_order` starts, so that a thread's number fits in a byte.
inline constexpr std::size_t kMaxWorkers = 255;

// Runs `task(i)` for every i in [0, count) on up to `worker_count(count)` threads, the calling
// thread among them, and joins them all before returning. A task that also takes a second
// argument is told which thread runs it: 0 for the calling thread, then 1, 2, ... (fewer than
// 256); what a task allocates comes from that thread's share of the heap. `task` returns false when task i
// failed; tasks after the first failure are then left alone where they have not started. The
// outcome is that of running the tasks one at a time in order, stopping at the first failure:
// every task before it has run, and an exception thrown by a task is rethrown here only when no
// earlier task failed or threw.
template <class Task>
void run_in_order(std::size_t count, Task&& task) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_stop{count};
    std::mutex fault_lock;
    std::exception_ptr fault;
    std::size_t fault_index = count;

    const auto stop_at = [&](std::size_t index) {
        std::size_t seen = first_stop.load(std::memory_order_relaxed);
        while (index < seen && !first_stop.compare_exchange_weak(seen, index)) {
        }
    };
    const auto work = [&](std::size_t worker) noexcept {
        for (;;) {
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count || index > first_stop.load(std::memory_order_relaxed)) return;
            try {
                bool done;
                if constexpr (std::is_invocable_v<Task&, std::size_t, std::size_t>) {
                    done = task(index, worker);
                } else {
                    done = task(index);
                }
                if (!done) stop_at(index);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(fault_lock);
                if (index < fault_index) {
                    fault = std::current_exception();
                    fault_index = index;
                }
                stop_at(index);
            }
        }
    };

    {
        std::vector<std::jthread> helpers;
        const std::size_t threads = std::min<std::size_t>(worker_count(count), kMaxWorkers);
        for (std::size_t i = 1; i < threads; ++i) {
            try {
                helpers.emplace_back(work, i);
            } catch (const std::system_error&) {
                break;  // fewer threads than hoped for; the ones running share the tasks
            }
        }
        work(0);
    }
    if (fault && fault_index <= first_stop.load()) std::rethrow_exception(fault);
}

// Numbers handed from worker threads to the calling thread as their work is done.
class Handover {
public:
    // From any thread.
    void give(std::size_t number) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            given_.push_back(number);
        }
        ready_.notify_one();
    }
    // No more numbers will come.
    void close() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            closed_ = true;
        }
        ready_.notify_one();
    }
    // Calls `take(number)` for every number given, in the order given, until closed.
    template <class Take>
    void drain(Take&& take) {
        std::vector<std::size_t> batch;
        for (;;) {
            bool closed = false;
            {
                std::unique_lock<std::mutex> hold(lock_);
                ready_.wait(hold, [&] { return closed_ || !given_.empty(); });
                batch.swap(given_);
                closed = closed_;
            }
            for (const std::size_t number : batch) take(number);
            batch.clear();
            // Nothing is given after closing, so a batch taken once closed was the last.
            if (closed) return;
        }
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<std::size_t> given_;
    bool closed_ = false;
};

// Runs `work()` on a thread of its own while the calling thread runs `beside()`, then joins it.
// An exception from `work` is rethrown here once both are done; with no thread to be had,
// `work` runs first on the calling thread.
template <class Work, class Beside>
void run_apart(Work&& work, Beside&& beside) {
    std::exception_ptr fault;
    const auto guarded = [&]() noexcept {
        try {
            work();
        } catch (...) {
            fault = std::current_exception();
        }
    };
    {
        std::jthread apart;
        try {
            apart = std::jthread(guarded);
        } catch (const std::system_error&) {
            guarded();
        }
        beside();
    }
    if (fault) std::rethrow_exception(fault);
}

// Runs `work()` on a thread of its own, closing `handover` when it ends however it ends, while
// the calling thread takes each number handed over (see `run_apart` and `Handover::drain`).
template <class Work, class Take>
void drain_beside(Handover& handover, Work&& work, Take&& take) {
    run_apart(
        [&] {
            struct Closing {
                Handover& handover;
                ~Closing() { handover.close(); }
            } closing{handover};
            work();
        },
        [&] { handover.drain(take); });
}

// Runs `work(i)` for every model index i in [0, models), in runs of consecutive models spread
// over the threads of `run_in_order`. Each call may only write what belongs to its own model.
template <class Work>
void for_each_model(std::size_t models, Work&& work) {
    constexpr std::size_t kModelsPerRun = 32;
    const std::size_t runs = (models + kModelsPerRun - 1) / kModelsPerRun;
    run_in_order(runs, [&](std::size_t run) {
        const std::size_t end = std::min(models, (run + 1) * kModelsPerRun);
        for (std::size_t model = run * kModelsPerRun; model < end; ++model) work(model);
        return true;
    });
}

}  // namespace tarvix
