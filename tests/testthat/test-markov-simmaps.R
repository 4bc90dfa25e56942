# The simmap trees of the k-state mappings against the same draws assembled in
# R from the entry's per-mapping pieces, element by element as phytools'
# simmap objects are made.

# The simmap trees of fit's mappings built in R from the plain entry's maps
# and mapped.edge lists (the same generator state gives the same draws).
assembleInR <- function(fit, nsim, rates) {
  d <- morvathen:::.markovDataOf(fit)
  r <- morvathen:::.markovRates(fit, rates)
  m <- morvathen:::.markovMappingSetup(fit, d, r)
  run <- morvathen:::.callModelMappings(m$layout$edge, m$layout$lengths, m$tipRows, m$index,
                                        m$rates, m$rootWeights, nsim, m$layoutRowOfUser,
                                        m$stateNames)
  tr <- d$tree
  class(tr) <- c("simmap", setdiff(class(tr), "simmap"))
  attr(tr, "map.order") <- "right-to-left"
  Q <- m$Q
  dimnames(Q) <- list(fit$states, fit$states)
  lapply(seq_len(nsim), function(i) {
    out <- tr
    out$maps <- run$maps[[i]]
    mapped <- run$mappedEdge[[i]]
    rownames(mapped) <- paste(tr$edge[, 1L], tr$edge[, 2L], sep = ",")
    out$mapped.edge <- mapped
    out$Q <- Q
    out$logL <- m$logLik
    out
  })
}

test_that("the compiled simmap trees equal the ones assembled in R, and share nothing mutable", {
  tree <- exampleTrees[[1]]
  y <- exampleTrait
  y[] <- rev(exampleTrait)
  # (the example data flag saturated rates: a fixture here, its warning not the point)
  hidden <- suppressWarnings(fitHiddenRates(tree, exampleTrait, starts = 2))
  pair <- fitTraitPair(tree, exampleTrait, y, model = "dependent", starts = 2)
  cases <- list(
    list(fit = hidden, rates = NULL, nsim = 1L),
    list(fit = hidden, rates = coef(hidden) * 30 + 0.5, nsim = 4L),  # many changes a branch
    list(fit = pair, rates = NULL, nsim = 3L),
    list(fit = pair, rates = coef(pair) * 30 + 0.5, nsim = 2L))
  for (cs in cases) {
    set.seed(7)
    got <- simulateMappings(cs$fit, nsim = cs$nsim, rates = cs$rates)
    set.seed(7)
    want <- assembleInR(cs$fit, cs$nsim, cs$rates)
    if (cs$nsim == 1L) got <- list(got) else got <- unclass(got)
    got <- lapply(got, function(t) {
      attributes(t)[c("statistics", "states", "rates", "rootDistribution")] <- NULL
      t
    })
    expect_identical(got, want)
    expect_true(any(lengths(got[[1]]$maps) > 2L) || is.null(cs$rates))
  }
  # the names shared between branches and trees are copied before a change
  set.seed(3)
  maps <- simulateMappings(hidden, nsim = 2)
  before <- maps[[2]]$maps
  one <- maps[[1]]
  for (b in seq_along(one$maps)) names(one$maps[[b]])[1L] <- "changed"
  dimnames(one$mapped.edge)[[2L]][1L] <- "changed"
  one$edge[1L, 1L] <- 0L
  expect_identical(maps[[2]]$maps, before)
  expect_false(any(unlist(lapply(maps, function(t) names(unlist(t$maps)))) == "changed"))
  expect_false("changed" %in% colnames(maps[[1]]$mapped.edge))
  expect_identical(maps[[1]]$edge, hidden$data$tree$edge)
})
