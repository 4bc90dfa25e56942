# Counts on chosen branches, maxCount chosen from the tail bound, and the
# count distribution on trees where the old search for maxCount never ended.

countEntry <- function(core, tips, rates, mode = "posterior", zeroToOne = TRUE, counted = NULL,
                       maxCount = NA_integer_, root = 0.5) {
  morvathen:::.callCountDistribution(core$edge, core$lengths, tips, rates, root, mode,
                                     zeroToOne, counted, maxCount)
}

# The nodes below `node` (ape numbering).
nodesBelow <- function(tree, node) {
  out <- integer(0)
  frontier <- node
  while (length(frontier)) {
    kids <- tree$edge[tree$edge[, 1] %in% frontier, 2]
    out <- c(out, kids)
    frontier <- kids
  }
  out
}

test_that("counts on chosen branches agree with the augmented chain counting on those only", {
  skip_if_not_installed("expm")
  cases <- list(list(n = 6, seed = 3, a = 0.7, b = 1.3, root = 0.3),
                list(n = 9, seed = 4, a = 1.5, b = 0.4, root = 0.8))
  for (case in cases) {
    tree <- randomPairedTree(case$n, case$seed)
    set.seed(case$seed)
    tips <- sample(c(0L, 1L, -1L), case$n, replace = TRUE, prob = c(0.45, 0.45, 0.1))
    counted <- seq_len(nrow(tree$edge)) %in% sample(nrow(tree$edge), 4)
    for (kind in c(TRUE, FALSE)) for (mode in c("prior", "posterior", "joint")) {
      label <- sprintf("n = %d, kind %s, %s", case$n, kind, mode)
      got <- countEntry(tree, tips, c(case$a, case$b), mode, kind, counted, 6L, case$root)
      ref <- countChainReference(tree$edge, tree$lengths, tips, case$a, case$b, case$root, 6,
                                 mode, kind, counted = counted)
      expect_equal(exp(got$logProb), ref, tolerance = 1e-9, label = label)
      # All branches chosen: the specified entry's distribution; none: all
      # the mass at 0.
      all <- countEntry(tree, tips, c(case$a, case$b), mode, kind, rep(TRUE, nrow(tree$edge)), 6L,
                        case$root)
      expect_equal(all$logProb, treeConvolveEntry(tree$edge, tree$lengths, tips, case$a, case$b,
                                                  6L, case$root, mode, kind)[, 1],
                   tolerance = 1e-12, label = label)
      none <- countEntry(tree, tips, c(case$a, case$b), mode, kind, rep(FALSE, nrow(tree$edge)),
                         6L, case$root)
      expect_equal(exp(none$logProb), c(exp(none$logNormaliser * (mode != "posterior")),
                                        rep(0, 6)), tolerance = 1e-12, label = label)
    }
  }
})

test_that("clade and branches select the same rows of tree$edge, on the user's numbering", {
  set.seed(8)
  tree <- ape::rtree(12)
  x <- stats::setNames(rep(0:1, 6), tree$tip.label)
  clade <- ape::extract.clade(tree, 16)$tip.label
  inside <- which(tree$edge[, 1] %in% c(16, nodesBelow(tree, 16)))
  rates <- c(0.6, 0.9)
  byClade <- countTransitions(tree, x, rates, clade = clade, maxCount = 12)
  byRows <- countTransitions(tree, x, rates, branches = inside, maxCount = 12)
  byFlags <- countTransitions(tree, x, rates, maxCount = 12,
                              branches = seq_len(nrow(tree$edge)) %in% inside)
  expect_equal(byClade$probability, byRows$probability, tolerance = 1e-14)
  expect_equal(byFlags$probability, byRows$probability, tolerance = 1e-14)
  expect_output(print(byClade), "Counted on the .* branches below the most recent common ancestor")
  # A clade of one tip is that tip's branch, and says so.
  tip <- tree$tip.label[3]
  expect_message(one <- countTransitions(tree, x, rates, clade = tip, maxCount = 12),
                 "single tip .*its own branch")
  row <- which(tree$edge[, 2] == 3)
  expect_equal(one$probability,
               countTransitions(tree, x, rates, branches = row, maxCount = 12)$probability)
  # A sample of trees: the clade is found on every tree by its tips.
  other <- ape::rotateConstr(tree, rev(tree$tip.label))
  both <- countTransitions(c(tree, other), x, rates, clade = clade, maxCount = 12)
  expect_equal(both$probability[both$tree == 2], byClade$probability, tolerance = 1e-12)
})

test_that("bad branch and clade choices are refused with a message saying what to give", {
  set.seed(9)
  tree <- ape::rtree(8)
  x <- stats::setNames(rep(0:1, 4), tree$tip.label)
  run <- function(...) countTransitions(tree, x, c(1, 1), maxCount = 5, ...)
  cases <- list(
    list(quote(run(branches = c(1, 99))), "`branches` holds 99, not rows of tree\\$edge: the rows are 1..14"),
    list(quote(run(branches = c(2, NA))), "`branches` has NA"),
    list(quote(run(branches = c(2, 3, 2))), "`branches` repeats rows \\(2\\)"),
    list(quote(run(branches = 1.5)), "not rows of tree\\$edge"),
    list(quote(run(branches = c(TRUE, FALSE))), "one TRUE/FALSE per row of tree\\$edge \\(14 rows\\)"),
    list(quote(run(branches = "t1")), "must be row numbers of tree\\$edge"),
    list(quote(run(clade = c("t1", "nope"))), "`clade` has 1 label that is not a tip .*\"nope\""),
    list(quote(run(clade = tree$tip.label)), "holds all 8 tips: that is the whole tree"),
    list(quote(run(clade = character(0))), "`clade` must be the tip labels"),
    list(quote(run(clade = c("t1", "t1"))), "`clade` repeats tips"),
    list(quote(run(clade = "t1", branches = 1)), "give `branches` or `clade`, not both"),
    list(quote(countTransitions(c(tree, tree), x, c(1, 1), branches = 1)),
         "`branches` names rows of one tree's edge matrix.*give `clade`"),
    list(quote(run(brnaches = 1)), "countTransitions\\(\\) has no argument \"brnaches\"")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "morvathenInputError",
                 info = deparse(case[[1]]))
  }
  # Two tips on either side of the root span the whole tree.
  sides <- c(ape::extract.clade(tree, tree$edge[tree$edge[, 1] == 9, 2][1])$tip.label[1],
             setdiff(tree$tip.label,
                     ape::extract.clade(tree, tree$edge[tree$edge[, 1] == 9, 2][1])$tip.label)[1])
  expect_error(run(clade = sides), "ancestor of the tips in `clade` is the root",
               class = "morvathenInputError")
})

test_that("the chosen maxCount leaves less than 1e-8 beyond it, and the mean is the node-state pass's", {
  set.seed(31)
  tree <- ape::rcoal(10000)
  rates <- c(12, 18)
  core <- pairedTree(tree)
  tips <- simulateTipStates(core$edge, core$lengths, 10000, rates[1], rates[2], 0.5)
  x <- stats::setNames(tips, tree$tip.label)
  anc <- ancestralStates(tree, x, rates)
  for (type in c("0to1", "1to0")) {
    counts <- countTransitions(tree, x, rates, type = type)
    p <- counts$probability
    expect_lt(attr(counts, "tailMass"), 1e-8)
    expect_equal(sum(counts$count * p), anc$totals[[paste0("count", type)]], tolerance = 1e-8)
    # Not far beyond what it needs: the last counts carry mass.
    expect_gt(sum(p[counts$count > attr(counts, "maxCount") - 20]), 1e-13)
  }
})

test_that("a tree with branches of 3e-10 ends at once with a small maxCount and exact counts", {
  skip_if_not_installed("expm")
  for (t in c(3e-10, 1e-14, 0)) {
    tree <- ape::read.tree(text = sprintf("((a:%s,b:%s):1,(c:1,d:1):1);", format(t), format(t)))
    x <- c(a = 0, b = 1, c = 0, d = 1)
    if (t == 0) x[["b"]] <- 0
    took <- system.time(counts <- countTransitions(tree, x, c(1, 1)))[["elapsed"]]
    expect_lt(took, 30)
    expect_lte(attr(counts, "maxCount"), 30)
    expect_lt(attr(counts, "tailMass"), 1e-8)
    core <- pairedTree(tree)
    tips <- morvathen:::.coreTrait(x, tree$tip.label)$states
    ref <- countChainReference(core$edge, core$lengths, tips, 1, 1, 0.5, attr(counts, "maxCount"),
                               "posterior", TRUE)
    expect_equal(counts$probability, ref, tolerance = 1e-9, label = paste("t =", t))
  }
})

test_that("rates that allow too many changes stop with an error naming maxCount", {
  tree <- ape::read.tree(text = "((a:1e6,b:1e6):1e6,c:2e6);")
  x <- c(a = 0, b = 1, c = 0)
  took <- system.time(err <- tryCatch(countTransitions(tree, x, c(1e4, 1e4)),
                                      error = identity))[["elapsed"]]
  expect_match(conditionMessage(err), "give( a smaller)? maxCount")
  expect_lt(took, 30)
  # With a maxCount the counts up to it are computed (all but certainly beyond).
  few <- suppressWarnings(countTransitions(tree, x, c(1e4, 1e4), maxCount = 3))
  expect_identical(few$count, 0:3)
  expect_gt(attr(few, "tailMass"), 0.999)
})

test_that("a long count distribution shows a bar, a short one none, with the same result", {
  withStderr <- function(code) {
    text <- utils::capture.output(value <- code, type = "message")
    list(value = value, text = paste(text, collapse = "\n"))
  }
  tree <- exampleTrees[[1]]
  run <- function(progress) {
    withStderr(countTransitions(tree, exampleTrait, c(0.5, 1), progress = progress))
  }
  quiet <- run(FALSE)
  expect_identical(quiet$text, "")
  old <- options(morvathen.progressAfter = 0)
  on.exit(options(old))
  shown <- run(TRUE)
  expect_identical(shown$value, quiet$value)
  expect_match(shown$text, "100%")
  options(morvathen.progressAfter = 1e6)
  expect_identical(run(TRUE)$text, "")
  expect_error(countTransitions(tree, exampleTrait, c(0.5, 1), progress = "yes"),
               "`progress` must be TRUE or FALSE")
})
