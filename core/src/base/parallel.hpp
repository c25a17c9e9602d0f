#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarvix {

// Every thread this component and the module start is started here: the others ask for "these
// tasks on the workers" (`run_in_order`, `for_each_model`), "this beside the calling thread"
// (`run_apart`, `drain_beside`) or "free this on a worker" (`FreedAside`, `Builders`).
//
// What the allocation work relies on: the C library's allocator gives each thread a share of
// the heap (an arena) of its own, so what a thread allocates comes from its share and freeing it
// takes that share's lock. Loading therefore records which worker built each model (`Builders`),
// and a project is freed on as many threads again, each freeing what one worker built; two
// threads freeing from the same share would only contend for its lock.

// How many threads (the calling one included) are worth starting for `tasks` independent tasks
// of about a file's work each: the cores this process may run on, and none for a handful.
std::size_t worker_count(std::size_t tasks);

// The most threads `run_in_order` starts, so that a thread's number fits in a byte.
inline constexpr std::size_t kMaxWorkers = 255;

// Runs `work(worker)` on `threads` threads, the calling one as worker 0 and the others numbered
// 1, 2, ..., and joins them all before returning. When no more threads can be had, the workers
// started so far are all there is: `work` must not count on every number being run. `work` must
// not throw.
template <class Work>
void on_threads(std::size_t threads, Work&& work) {
    std::vector<std::jthread> helpers;
    for (std::size_t worker = 1; worker < threads; ++worker) {
        try {
            helpers.emplace_back(work, worker);
        } catch (const std::system_error&) {
            break;
        }
    }
    work(std::size_t{0});
}

// Runs `task(i)` for every i in [0, count) on up to `worker_count(count)` threads, the calling
// thread among them, and joins them all before returning. A task that also takes a second
// argument is told which thread runs it: 0 for the calling thread, then 1, 2, ... (fewer than
// 256), the number `Builders` records. `task` returns false when task i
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

    // With fewer threads than hoped for, the ones running share the tasks.
    on_threads(std::min<std::size_t>(worker_count(count), kMaxWorkers), work);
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

// Frees every item of `items` on the thread that matches the worker that built it, as
// `built_by` (one number per item) says, each worker's items on a thread of their own; items of
// a worker whose thread could not be started are left for the caller to free with the rest.
template <class Item>
void free_by_builder(std::span<Item> items, std::span<const std::uint8_t> built_by) {
    if (built_by.size() != items.size() || items.empty()) return;
    const std::size_t threads = 1 + *std::max_element(built_by.begin(), built_by.end());
    if (threads < 2) return;
    on_threads(threads, [&](std::size_t worker) noexcept {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (built_by[i] == worker) {
                Item gone = std::move(items[i]);
            }
        }
    });
}

// Which worker (as `run_in_order` numbers them) built each item of a sequence, kept beside the
// sequence so that it can be freed the same way (`free`). Records nothing for items built on
// the calling thread alone; a copy records nothing either, as the copying thread builds it.
class Builders {
  public:
    Builders() = default;
    Builders(Builders&&) noexcept = default;
    Builders& operator=(Builders&&) noexcept = default;
    Builders(const Builders&) noexcept {}
    Builders& operator=(const Builders&) noexcept {
        workers_.clear();
        return *this;
    }

    // Makes room for `count` items, those added counted as the calling thread's.
    void resize(std::size_t count) { workers_.resize(count); }
    void record(std::size_t item, std::size_t worker) {
        workers_[item] = static_cast<std::uint8_t>(worker);
    }
    // The items were reordered: the one now at place k was at `order[k]`.
    void reorder(std::span<const std::size_t> order) {
        if (workers_.size() != order.size()) {
            workers_.clear();
            return;
        }
        std::vector<std::uint8_t> reordered;
        reordered.reserve(order.size());
        for (const std::size_t place : order) reordered.push_back(workers_[place]);
        workers_ = std::move(reordered);
    }
    // The items were handed on (moved out or copied); their builders no longer matter.
    void forget() { workers_.clear(); }

    // Frees the items as `free_by_builder` does; what is left is freed by the caller.
    template <class Item>
    void free(std::span<Item> items) const {
        free_by_builder(items, std::span<const std::uint8_t>(workers_));
    }

  private:
    std::vector<std::uint8_t> workers_;
};

// Frees a value on a thread of its own while the calling thread goes on; joined when this goes
// out of scope, so no thread outlives it. Without a thread to be had, the value is freed at once.
class FreedAside {
  public:
    template <class Value>
    explicit FreedAside(Value&& value) {
        static_assert(!std::is_lvalue_reference_v<Value>,
                      "only a value handed over is freed aside");
        try {
            thread_ = std::jthread([gone = std::move(value)]() noexcept {});
        } catch (const std::system_error&) {
        }
    }

  private:
    std::jthread thread_;
};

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
