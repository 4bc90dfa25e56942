// The morvathen shared library.
//
// Its sources live in four folders, listed object by object in Makevars:
//   exports/   the boundary with R: every .Call entry (the morvathen_ ones and
//              the test entries of the special functions and of the count
//              convolution), the conversion of R arguments, and the frame
//              (exports/frame.h) that turns the core's exceptions into R
//              conditions and gives the core R's interrupt check;
//   twostate/  the two-state chain: transition probabilities, the pruning
//              likelihood, branch histories by uniformization, stochastic
//              mapping, the Gibbs sampler of the rates, ancestral states;
//   convolve/  the distribution of the number of transitions on a tree;
//   special/   log-space arithmetic, Kummer's 1F1 families, the per-branch
//              count probabilities, special/core.h, the header every part of
//              the core shares (error types, checked access, interrupt hook),
//              and special/parallel.h, the loop that spreads independent items
//              over threads.
//
// The boundary.  R and Rcpp live in exports/ only.  twostate/, convolve/ and
// special/ are plain C++17 over Armadillo, include none of R's or Rcpp's
// headers and nothing from exports/: they take arrays and Armadillo views
// (never R objects), allocate with C++, report failures as the exceptions of
// special/core.h, and look for user interrupts only through the hook an entry
// passes in (a no-op by default).  What they need of R comes through three
// small interfaces that exports/rservices.cpp fills: special/random.h (R's
// uniform, normal and gamma random numbers, drawn on R's thread inside the
// entry's random-number scope: the mapping and the samplers),
// special/rmath.h (R's Poisson and gamma densities, log-gamma and Bessel
// functions, plain arithmetic that touches no R object) and the streams of
// special/armadillo.h (R's console for the matrix library's messages).  The
// core builds and runs its own tests without R (tests/core/, `make
// core-test`).  Everything else can run on any thread.
//
// Threads.  Work over the trees of a sample or the cells of a grid (one tree
// at one pair of rates) runs through morvathen::parallelFor (std::thread;
// special/parallel.h): the sample entries of exports/sample.cpp call
// twostate/sample.h and convolve/countsample.h, and the log-likelihood
// function (twostate/loglikfunction.h) and the rate grid (twostate/ratesgrid.h)
// loop over their trees or pairs with it.  Each cell runs the single-tree
// code on one thread into its own slot, so the results are the same bit for
// bit for every thread count.  On worker threads run only: the pruning
// likelihood and its gradient, the ancestral-state and branch-probability
// passes, the count tables and what they call (transition probabilities, the
// per-branch count probabilities, R's Poisson density, log-gamma and Bessel
// routines on arguments where they neither warn nor allocate).  Never on a
// worker: anything of R's API (conversion, errors, warnings, allocation,
// printing, interrupt checks, progress callbacks) and R's random numbers, so
// the stochastic mapping and the Gibbs sampler stay on R's thread.  R's
// thread takes cells too, with R's interrupt check in their hook; once out of
// cells it waits for the workers, polling R meanwhile, and once they are done
// rethrows the exception of the first failing cell.  The workers are kept
// between calls, parked on a condition variable (one pool per process, made
// anew in a forked child); R_unload_morvathen (exports/sample.cpp) stops and
// joins them when R unloads the library.
//
// Trees reach the core in one of two layouts of their edge matrix, both made
// in linear time by twostate/layout.h (entry morvathen_treeLayout), which
// also checks the structure of the tree.
// For twoStateLogLik() on a sample in the common case (a trait of plain
// values, trees with integer edge matrices and double branch lengths) one
// entry, exports/samplefast.cpp, does the whole call: on R's thread it reads
// the pointers of every tree and a table from the trait's names (R's cached
// strings, plain ASCII) to their states; on the threads it checks each tree
// as the R checks do, lays it out, matches its tips and computes its
// log-likelihood.  Whatever it does not take it hands back (NULL) to the R
// path, which raises every error as before.
//
// The library keeps no state between calls but that pool of parked threads,
// and registers no routines: R finds each entry by its exported name.
