# Fixtures for the tests of long runs, several chains and clusters.

# A small tree sample with a trait, and the core's data for it.
chainFixture <- function(nTrees = 3L) {
  trees <- morvathen::exampleTrees[seq_len(nTrees)]
  x <- morvathen::exampleTrait
  sample <- morvathen:::.coreTreeSample(trees)
  tips <- morvathen:::.coreTraitSample(x, sample)$tipStateMatrix
  prior <- c(2, 3, 1.5, 1)
  root <- c(0.4, 0.6)
  list(trees = trees, x = x, prior = prior, root = root, start = c(0.7, 0.2),
       sample = sample, tips = tips,
       data = morvathen:::.gibbsData(sample, list(tipStateMatrix = tips), root, prior))
}

# One call of the sampler's entry with these settings, from R's current stream.
chainEntry <- function(f, iterations, burnIn, thin, start = f$start) {
  s <- f$sample
  .Call("morvathen_twoStatePhyloGibbsSampler", s$edgeArray, s$edgeArrayDims,
        s$branchLengthMatrix, f$root, f$tips, start[1], start[2], f$prior[1], f$prior[2],
        f$prior[3], f$prior[4], as.integer(iterations), as.integer(burnIn), as.integer(thin),
        PACKAGE = "morvathen")
}

# sampleRates() on the fixture, by default with the Gibbs step alone (the
# kernel of chainEntry()).
chainRun <- function(f, iterations, burnIn, thin, method = "gibbs", ...) {
  sampleRates(f$trees, f$x, prior = f$prior, iterations = iterations, burnIn = burnIn,
              thin = thin, start = f$start, root = f$root, method = method, ...)
}

# R's random state: kinds and .Random.seed (NULL when there is none).
randomState <- function() {
  list(kind = RNGkind(), seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
}

# Runs `code` with R's random state saved and put back afterwards.
withSavedRandomState <- function(code) {
  saved <- randomState()
  on.exit({
    suppressWarnings(RNGkind(saved$kind[1], saved$kind[2], saved$kind[3]))
    if (is.null(saved$seed)) {
      if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
    } else {
      assign(".Random.seed", saved$seed, envir = globalenv())
    }
  })
  code
}
