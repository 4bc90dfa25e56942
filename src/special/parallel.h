// A parallel loop over independent items for the numerical core.
//
//   morvathen::parallelFor(n, threads, body, poll);
//
// calls body(i, itemPoll) once for every i in 0..n-1.  Each item must be
// independent of the others and write its result only into its own slot
// (item i into row or column i of a table made before the loop): then the
// result does not depend on the number of threads nor on which thread ran
// which item, bit for bit.  Nothing is summed across items inside the loop.
//
// With threads <= 1 (or fewer than two items) the items run on the calling
// thread in order, `poll` (the caller's interrupt hook, R's on R's thread) is
// handed to every item, and the first exception ends the loop and propagates.
//
// Otherwise min(threads, n) threads take the items in increasing order: the
// calling thread and min(threads, n) - 1 workers.  The hook an item gets on a
// worker looks at the run's stop flag only (no call into R) and ends the item
// when the run is being stopped; on the calling thread it calls `poll` first
// (R's interrupt check), the only place besides the wait below where a user
// interrupt is seen.  Once out of items the calling thread waits for the
// workers, calling `poll` every few milliseconds.  Failures:
//   - an item that throws records its exception; items after it are no
//     longer started and those running stop at their next poll, while the
//     items before it run to their end (one of them may fail too);
//   - once every worker has ended and has been joined, the exception of the
//     failing item with the smallest index is rethrown on the calling thread:
//     the one a run on one thread would have met first, whatever the number
//     of threads;
//   - an exception from `poll` (the user's interrupt) or from `onDone` stops
//     every item at its next poll; it is rethrown once the workers are joined.
// Workers never call into R: no errors, warnings, allocation, printing or
// random numbers of R's on them.  If the system refuses to start a thread,
// the loop runs on the threads it has (on the calling thread if none).
//
// The workers are kept between loops: a process-wide pool of threads parked
// on a condition variable, started as loops first need them and woken for
// each loop (after a few microseconds of spinning at most, see setSpinning) (no thread is started per loop once the pool has grown).  One
// loop uses the pool at a time; a loop started while it is in use (inside an
// item of another loop, or from a second thread) runs on threads started for
// it and joined at its end, as every loop did before the pool.  A process
// forked from one with a pool (R's parallel::mclapply) makes a pool of its
// own on its first loop, leaving the parent's untouched.  stopWorkers() ends
// and joins the workers (the library calls it when R unloads it; the pool is
// made anew by the next loop).
#ifndef MORVATHEN_SPECIAL_PARALLEL_H
#define MORVATHEN_SPECIAL_PARALLEL_H

#include <cstddef>
#include <functional>

#include "special/core.h"

namespace morvathen {

using ItemBody = std::function<void(std::size_t item, InterruptPoll const& poll)>;

// Called on the calling thread with the number of items finished so far:
// after each item it ran, and every few milliseconds while it waits for the
// workers (progress reports; may throw like `poll`).
using ItemsDone = std::function<void(std::size_t done)>;

void parallelFor(std::size_t n, int threads, ItemBody const& body,
                 InterruptPoll const& poll = InterruptPoll(), ItemsDone const& onDone = nullptr);

// Ends and joins the workers of the pool (none is running a loop then).
void stopWorkers();

// Whether an idle thread spins a few microseconds for the next loop (or the
// last helper's end) before it blocks: on by default; off, a thread blocks
// at once.  Results do not depend on it.
void setSpinning(bool on);
bool spinning();

// The number of threads the hardware runs at once, 0 when unknown.
unsigned hardwareThreads();

}  // namespace morvathen

#endif
