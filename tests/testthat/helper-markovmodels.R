# The tree and traits shared by the tests of hidden-rate and trait-pair
# models: their likelihoods, compiled fits and sampler.

# A coalescent tree of 40 tips, height 2.
markovTree <- function() coalTree(40, 31, height = 2)

# `expr` evaluated after set.seed(seed), the caller's random stream left as
# it was.
withSeed <- function(seed, expr) {
  saved <- .Random.seed_safe()
  on.exit(restoreSeed(saved))
  set.seed(seed)
  expr
}

# Two traits simulated on the tree: x with the states "group" and "pair", y
# with 0 and 1, each with two unknown tips (tip 17 unknown in both).
markovTraitPair <- function(tree = markovTree()) {
  withSeed(5, {
    x <- simulateTraitR(tree, c(0.6, 0.9))
    y <- simulateTraitR(tree, c(0.8, 0.5))
    x[c(3, 17)] <- NA
    y[c(8, 17)] <- NA
    list(x = setNames(c("group", "pair")[x + 1L], names(x)), y = y)
  })
}

# One trait simulated on the tree, with the states "a" and "b".
markovTrait <- function(tree = markovTree()) {
  withSeed(8, {
    x <- simulateTraitR(tree, c(0.7, 1.2))
    setNames(c("a", "b")[x + 1L], names(x))
  })
}
