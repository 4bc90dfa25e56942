# Counts over a sampler's draws: the draws' generating functions computed in
# one call over threads give the numbers of the draws taken one at a time.

test_that("counts over posterior draws are the per-draw distributions, for any number of threads", {
  tree <- exampleTrees[[1]]
  y <- exampleTrait
  y[] <- rev(exampleTrait)
  cases <- list(
    list(post = sampleModelRates(tree, exampleTrait, rateClasses = 2, iterations = 600,
                                 burnIn = 100, thin = 25, chains = 2, seed = 2, evidence = FALSE),
         type = "0to1", y = NULL),
    list(post = sampleModelRates(tree, exampleTrait, y, iterations = 400, burnIn = 100,
                                 thin = 30, chains = 1, seed = 3, evidence = FALSE,
                                 root = "fitzjohn"),
         type = "y 0to1 when x = 1", y = y))
  for (cs in cases) {
    post <- cs$post
    pair <- identical(post$kind, "pair")
    one <- countTransitions(post, cs$type, trees = tree, x = exampleTrait, y = cs$y, threads = 1)
    several <- countTransitions(post, cs$type, trees = tree, x = exampleTrait, y = cs$y,
                                threads = 3)
    expect_identical(several, one)
    # each draw on its own through the one-tree path
    all <- do.call(rbind, post$chains)
    chain <- morvathen:::.markovCountChain(post$index, post$states, pair, exampleTrait, cs$y, tree)
    like <- list(states = post$states, index = post$index,
                 estimates = setNames(rep(1, length(post$paramNames)), post$paramNames),
                 levels = post$levels)
    marks <- morvathen:::.markedChanges(cs$type, like, chain$design)
    p <- lapply(seq_len(nrow(all)), function(i) {
      morvathen:::.markovTreeCounts(tree, exampleTrait, cs$y, pair, chain$index,
                                    as.numeric(all[i, post$paramNames]), post$root,
                                    marks$cells, NULL, NULL, "posterior", NULL)$probability
    })
    n <- max(lengths(p))
    mean <- rowMeans(vapply(p, function(v) c(v, numeric(n - length(v))), numeric(n)))
    expect_equal(one$probability, mean, tolerance = 1e-12)
    expect_gte(nrow(all), 10L)
  }
})
