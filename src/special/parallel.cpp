#include "special/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace morvathen {

namespace {

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// Thrown by a hook to end an item the run no longer needs; never leaves the
// loop.
struct Abandoned {};

struct Run {
    Run(std::size_t n_, ItemBody const& body_) : n(n_), body(body_) {}

    const std::size_t n;
    ItemBody const& body;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stop{false};
    // The smallest index of a failed item so far (kNoFailure: none).
    std::atomic<std::size_t> firstFailure{kNoFailure};
    std::exception_ptr failure;

    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;

    void record(std::size_t item, std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (item < firstFailure.load()) {
            firstFailure.store(item);
            failure = e;
        }
    }

    bool abandons(std::size_t item) const {
        return stop.load(std::memory_order_relaxed) ||
               item > firstFailure.load(std::memory_order_relaxed);
    }
};

// The hook of an item: on a worker a look at the run's flags; on the calling
// thread also the caller's own hook (R's interrupt check), whose exception
// stops the run and is kept to be rethrown at the end.
struct HookContext {
    Run* run;
    std::size_t item;
    InterruptPoll const* callerPoll;   // null on workers
    std::exception_ptr* interrupted;   // where the caller's hook's exception goes
};

void itemPoll(void* context) {
    HookContext* c = static_cast<HookContext*>(context);
    if (c->callerPoll && !*c->interrupted) {
        try {
            (*c->callerPoll)();
        } catch (...) {
            *c->interrupted = std::current_exception();
            c->run->stop.store(true);
        }
    }
    if (c->run->abandons(c->item)) throw Abandoned();
}

// Takes items until none is left or the run stops; `onDone` (calling thread
// only) after every item.
void takeItems(Run* run, HookContext& context, ItemsDone const* onDone) {
    const InterruptPoll hook(&itemPoll, &context);
    for (;;) {
        const std::size_t i = run->next.fetch_add(1);
        if (i >= run->n || run->abandons(i)) break;
        context.item = i;
        if (context.callerPoll) {
            // Between items too: short items may never poll.
            try {
                itemPoll(&context);
            } catch (const Abandoned&) {
                break;
            }
        }
        try {
            run->body(i, hook);
        } catch (const Abandoned&) {
            // The run stops, or an earlier item failed: this one is not needed.
        } catch (...) {
            run->record(i, std::current_exception());
        }
        run->done.fetch_add(1);
        if (onDone && *onDone && !(context.interrupted && *context.interrupted)) {
            try {
                (*onDone)(run->done.load());
            } catch (...) {
                *context.interrupted = std::current_exception();
                run->stop.store(true);
            }
        }
    }
}

void work(Run* run) {
    HookContext context{run, 0, nullptr, nullptr};
    takeItems(run, context, nullptr);
    std::lock_guard<std::mutex> lock(run->mutex);
    --run->running;
    run->finished.notify_all();
}

}  // namespace

unsigned hardwareThreads() { return std::thread::hardware_concurrency(); }

void parallelFor(std::size_t n, int threads, ItemBody const& body, InterruptPoll const& poll,
                 ItemsDone const& onDone) {
    if (threads <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n; ++i) {
            body(i, poll);
            if (onDone) onDone(i + 1);
        }
        return;
    }
    // The calling thread is one of the threads.
    const std::size_t wanted = std::min(static_cast<std::size_t>(threads), n) - 1;
    Run run(n, body);
    std::vector<std::thread> workers;
    workers.reserve(wanted);
    for (std::size_t k = 0; k < wanted; ++k) {
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            ++run.running;
        }
        try {
            workers.emplace_back(work, &run);
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> lock(run.mutex);
            --run.running;
            break;
        }
    }

    // Items on this thread too, with the caller's hook inside them; then wait
    // for the workers, looking for the user's interrupt (and reporting
    // progress) meanwhile.
    std::exception_ptr interrupted;
    HookContext context{&run, 0, &poll, &interrupted};
    takeItems(&run, context, &onDone);
    {
        std::size_t reported = run.done.load();
        std::unique_lock<std::mutex> lock(run.mutex);
        while (run.running > 0) {
            run.finished.wait_for(lock, std::chrono::milliseconds(20));
            if (run.running == 0 || interrupted) continue;
            lock.unlock();
            try {
                poll();
                const std::size_t done = run.done.load();
                if (onDone && done != reported) {
                    reported = done;
                    onDone(done);
                }
            } catch (...) {
                interrupted = std::current_exception();
                run.stop.store(true);
            }
            lock.lock();
        }
    }
    for (std::thread& t : workers) t.join();
    if (interrupted) std::rethrow_exception(interrupted);
    if (run.failure) std::rethrow_exception(run.failure);
}

}  // namespace morvathen
