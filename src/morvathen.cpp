// The morvathen shared library.
//
// Its sources live in four folders, listed object by object in Makevars:
//   exports/   the .Call entries whose names begin with morvathen_, and the
//              argument conversion layer they share;
//   twostate/  the two-state chain: transition probabilities, the pruning
//              likelihood, branch histories by uniformization, stochastic
//              mapping, the Gibbs sampler of the rates, ancestral states;
//   convolve/  the distribution of the number of transitions on a tree;
//   special/   log-space arithmetic, Kummer's 1F1 families and the per-branch
//              count probabilities.
// The library keeps no state between calls and registers no routines: R finds
// each entry by its exported name.
