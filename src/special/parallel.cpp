#include "special/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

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
    // Helpers still working on the run (changed under `mutex`; read without
    // it by the calling thread's short spin before it blocks).
    std::atomic<int> running{0};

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

// How long a thread spins before it blocks on a condition variable.  A
// worker that has finished its part of a loop spins for the next loop while
// that loop is still running (the calling thread or another worker busy with
// its last items) and, once it has ended, only as long as loops have been
// following each other: a few times the last gap between the end of one loop
// and the start of the next (kSpinIdle when the last gap was longer than
// kBackToBack), and never more than kSpinWorkerMost after its own part
// ended.  Repeated short calls (an optimiser calling a likelihood) then start
// without the latency of a wake-up, and a pool left idle sleeps within a few
// microseconds of the last loop's end.  A worker that comes too late for a
// loop (its items all taken) spins on for the next one within the same
// limits, rather than going to sleep and missing that one too.  The calling
// thread spins up to kSpinCaller for its helpers' last items.  With spinning
// turned off (setSpinning(false)) a thread blocks as soon as it has nothing
// to do.
constexpr std::chrono::microseconds kSpinIdle(3);
constexpr std::chrono::microseconds kSpinWorkerMost(200);
constexpr std::chrono::microseconds kBackToBack(100);
constexpr std::chrono::microseconds kSpinCaller(100);

std::atomic<bool>& spinningFlag() {
    static std::atomic<bool> flag{true};
    return flag;
}

// Nanoseconds on the steady clock, for times kept in atomics.
long long steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class Ready>
bool spinUntil(Ready ready, std::chrono::microseconds budget) {
    if (ready()) return true;
    if (!spinningFlag().load(std::memory_order_relaxed)) return false;
    const auto end = std::chrono::steady_clock::now() + budget;
    for (unsigned k = 0;; ++k) {
        if (ready()) return true;
        if ((k & 63u) == 63u) {
            if (std::chrono::steady_clock::now() > end) return false;
            // (on a busy machine, the thread the spinner waits for may need
            // this core)
            std::this_thread::yield();
        }
    }
}

long processId() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

// Set on the threads of a pool, and on a calling thread while its loop holds
// the pool: a loop started inside an item there runs on threads of its own
// (the pool is busy with the loop that runs the item).
thread_local bool onPoolThread = false;

struct HoldingPool {
    HoldingPool() { onPoolThread = true; }
    ~HoldingPool() { onPoolThread = false; }
    HoldingPool(const HoldingPool&) = delete;
    HoldingPool& operator=(const HoldingPool&) = delete;
};

// Worker threads kept between loops, parked on a condition variable.  A loop
// hands them its Run by bumping `generation`; each of the first `wanted`
// workers to wake takes it once (work()), the others go back to sleep.  The
// pool belongs to the process that made it: its threads do not exist in a
// child forked from that process (R's parallel::mclapply), whose pool is
// made anew, the parent's left untouched (its mutex may have been held by a
// worker at the fork).
class Pool {
public:
    Pool() : owner_(processId()) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { stop(); }

    long owner() const { return owner_; }

    // Starts workers until there are `count` (or the system refuses one);
    // returns how many there are.  Called by the thread that hands out the
    // loops (the only one that changes `generation_`).
    std::size_t grow(std::size_t count) {
        while (threads_.size() < count) {
            try {
                // It takes the loops handed out from now on.
                threads_.emplace_back(&Pool::park, this, generation_);
            } catch (const std::system_error&) {
                break;
            }
        }
        return threads_.size();
    }

    // Hands `run` to `helpers` workers (no more than there are); the caller
    // has set run->running to `helpers`.
    void hand(Run* run, std::size_t helpers) {
        const auto now = std::chrono::steady_clock::now();
        const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - lastEnd_);
        spinFor_.store(gap < kBackToBack ? std::min<long long>(kSpinWorkerMost.count(),
                                                                 4 * gap.count() + 3)
                                         : kSpinIdle.count(),
                       std::memory_order_relaxed);
        active_.store(true, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = run;
            wanted_ = helpers;
            taken_ = 0;
            ++generation_;
            handed_.store(generation_, std::memory_order_release);
        }
        wake_.notify_all();
    }

    // Withdraws the helpers' places no worker has taken yet (the items are
    // all taken by then): a worker that wakes late leaves the run alone, and
    // the caller does not wait for it.  Returns how many were withdrawn.
    std::size_t withdraw() {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t untaken = wanted_ > taken_ ? wanted_ - taken_ : 0;
        wanted_ = taken_;
        return untaken;
    }

    // After every helper has finished the run.
    void clear() {
        lastEnd_ = std::chrono::steady_clock::now();
        loopEnd_.store(steadyNanos(), std::memory_order_relaxed);
        active_.store(false, std::memory_order_release);
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = nullptr;
        wanted_ = 0;
    }

    // Wakes every worker to end and joins it.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
        threads_.clear();
    }

private:
    void park(std::uint64_t seen) {
        onPoolThread = true;
        std::unique_lock<std::mutex> lock(mutex_);
        const auto hasPlace = [&] {
            return stopping_ || (generation_ != seen && job_ && taken_ < wanted_);
        };
        // When this worker's last part of a loop ended (steadyNanos()), and
        // whether it may still spin for the next loop.
        long long idleSince = 0;
        bool maySpin = false;
        for (;;) {
            if (!hasPlace()) {
                // No place for it in the loop handed last, if any: the next.
                seen = generation_;
                if (maySpin) {
                    lock.unlock();
                    maySpin = spinForLoop(seen, idleSince);
                    lock.lock();
                    continue;
                }
                wake_.wait(lock, hasPlace);
            }
            if (stopping_) return;
            seen = generation_;
            ++taken_;
            Run* run = job_;
            lock.unlock();
            work(run);
            // Straight to the spin, without the mutex that the calling thread
            // takes as the loop ends.
            idleSince = steadyNanos();
            maySpin = spinForLoop(seen, idleSince);
            lock.lock();
        }
    }

    // Spins until a loop after `seen` is handed out (true) or the limits of
    // the spin (see kSpinWorkerMost) pass (false).
    bool spinForLoop(std::uint64_t seen, long long idleSince) const {
        if (!spinningFlag().load(std::memory_order_relaxed)) return false;
        const long long most = idleSince + 1000LL * kSpinWorkerMost.count();
        for (unsigned k = 0;; ++k) {
            if (handed_.load(std::memory_order_acquire) != seen) return true;
            if ((k & 63u) != 63u) continue;
            std::this_thread::yield();
            const long long now = steadyNanos();
            if (now > most) return false;
            if (!active_.load(std::memory_order_acquire) &&
                now > loopEnd_.load(std::memory_order_relaxed) +
                          1000LL * spinFor_.load(std::memory_order_relaxed)) {
                return false;
            }
        }
    }

    const long owner_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    Run* job_ = nullptr;
    std::uint64_t generation_ = 0;
    // generation_, for the spin of a worker that does not hold the mutex.
    std::atomic<std::uint64_t> handed_{0};
    std::size_t wanted_ = 0;
    std::size_t taken_ = 0;
    bool stopping_ = false;
    // The end of the last loop and the spin it set (microseconds), both
    // changed by the thread that hands out the loops.
    std::chrono::steady_clock::time_point lastEnd_{};
    std::atomic<long long> spinFor_{kSpinIdle.count()};
    // Whether a loop is running, and when the last one ended (steadyNanos()),
    // for the workers' spin.
    std::atomic<bool> active_{false};
    std::atomic<long long> loopEnd_{0};
};

// The process's pool, made on first use.  `busy` lets one loop at a time use
// it and guards the pointer; a loop that finds it held (a loop started inside
// an item on another thread) runs on threads of its own.  The holder's
// destructor (at process exit, or when the library is unloaded) stops the
// workers, unless the pool is a parent's seen from a forked child: that one
// is left as it is, its memory with it.
struct PoolHolder {
    std::mutex busy;
    std::unique_ptr<Pool> pool;

    // Under `busy`: this process's pool.
    Pool& current() {
        if (pool && pool->owner() != processId()) (void)pool.release();
        if (!pool) pool = std::make_unique<Pool>();
        return *pool;
    }

    void stop() {
        if (pool && pool->owner() != processId()) (void)pool.release();
        pool.reset();
    }

    ~PoolHolder() { stop(); }
};

PoolHolder& holder() {
    static PoolHolder h;
    return h;
}

// The loop's helpers on threads started for it (and joined after it).
void runOnNewThreads(Run& run, std::size_t wanted, std::exception_ptr& interrupted,
                     HookContext& context, ItemsDone const& onDone, InterruptPoll const& poll);

// The calling thread's share of a run: items, then the wait for the helpers
// with the caller's hook and progress reports every few milliseconds.
void takeAndWait(Run& run, HookContext& context, std::exception_ptr& interrupted,
                 InterruptPoll const& poll, ItemsDone const& onDone, Pool* pool = nullptr) {
    takeItems(&run, context, &onDone);
    if (pool) {
        // Workers not yet awake when the items ran out are not waited for.
        const std::size_t untaken = pool->withdraw();
        if (untaken > 0) {
            std::lock_guard<std::mutex> lock(run.mutex);
            run.running -= static_cast<int>(untaken);
        }
    }
    spinUntil([&] { return run.running.load(std::memory_order_acquire) == 0; }, kSpinCaller);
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

void runOnNewThreads(Run& run, std::size_t wanted, std::exception_ptr& interrupted,
                     HookContext& context, ItemsDone const& onDone, InterruptPoll const& poll) {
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
    takeAndWait(run, context, interrupted, poll, onDone);
    for (std::thread& t : workers) t.join();
}

}  // namespace

unsigned hardwareThreads() { return std::thread::hardware_concurrency(); }

void setSpinning(bool on) { spinningFlag().store(on, std::memory_order_relaxed); }

bool spinning() { return spinningFlag().load(std::memory_order_relaxed); }

void stopWorkers() {
    PoolHolder& h = holder();
    std::lock_guard<std::mutex> lock(h.busy);
    h.stop();
}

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
    std::exception_ptr interrupted;
    HookContext context{&run, 0, &poll, &interrupted};
    PoolHolder& h = holder();
    std::unique_lock<std::mutex> busy(h.busy, std::defer_lock);
    if (!onPoolThread) busy.try_lock();
    if (!busy.owns_lock()) {
        runOnNewThreads(run, wanted, interrupted, context, onDone, poll);
    } else {
        const HoldingPool holding;
        Pool& pool = h.current();
        const std::size_t helpers = std::min(wanted, pool.grow(wanted));
        run.running.store(static_cast<int>(helpers));
        if (helpers > 0) pool.hand(&run, helpers);
        takeAndWait(run, context, interrupted, poll, onDone, &pool);
        pool.clear();
    }
    if (interrupted) std::rethrow_exception(interrupted);
    if (run.failure) std::rethrow_exception(run.failure);
}

}  // namespace morvathen
