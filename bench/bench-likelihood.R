# Log-likelihood at fixed rates: morvathen's pruning entry against
# phytools::fitMk(fixedQ = Q) and ape::ace(type = "discrete"), on the same
# trees and trait, with equal log-likelihoods after matching the root prior.
#
# How each peer treats the root, and what is compared:
#   fitMk   with a numeric `pi` weights the root's partial likelihoods with
#           pi / sum(pi); ours gets the same distribution (0.6, 0.4).  The
#           time per evaluation is that of the likelihood function fitMk
#           returns (`fit$lik(Q)`, the log-likelihood at Q); one full
#           fitMk(fixedQ = Q) call costs about the same and is shown too.
#   ace     sums the root's partial likelihoods with weight 1 each, a root
#           distribution of (1, 1) (log 2 above a flat (0.5, 0.5) prior);
#           ours gets (1, 1).  ace estimates the rates, so its own deviance
#           function (the objective it hands to nlminb) is taken from inside
#           ace and evaluated at the fixed rates: ace runs with nlminb and nlm
#           replaced by stand-ins that record the objective and return the
#           starting rates, ip = (1-to-0 rate, 0-to-1 rate) in ace's order of
#           the ARD parameters.  The log-likelihood is -deviance / 2 and the
#           time per evaluation is that of one deviance call.  As a check that
#           does not rely on the stand-ins, ours is also evaluated at the rates
#           of an ordinary ace fit and compared with ace's reported loglik.
# Times are medians; ours is one .Call per evaluation.

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))

scriptHeader("Log-likelihood at fixed rates: morvathen vs phytools::fitMk and ape::ace")

ourLogLik <- function(core, rates, root) {
  .Call("morvathen_twoStatePhyloLogLikelihood", core$edge, core$tips, core$lengths,
        rates[[1]], rates[[2]], root, PACKAGE = "morvathen")
}

# ace's deviance function for this tree and trait (a function of ace's
# parameter vector p = (1-to-0 rate, 0-to-1 rate)).
aceDeviance <- function(tree, trait, rates) {
  recorded <- NULL
  shims <- new.env(parent = asNamespace("ape"))
  shims$nlminb <- function(start, objective, ...) {
    recorded <<- objective
    list(objective = objective(start), par = start)
  }
  shims$nlm <- function(...) stop("standard errors not needed")
  f <- ape::ace
  environment(f) <- shims
  suppressWarnings(f(factor(trait, levels = c("0", "1")), tree, type = "discrete",
                     model = "ARD", CI = FALSE, ip = c(rates[[2]], rates[[1]])))
  recorded
}

if (!hasEntry("morvathen_twoStatePhyloLogLikelihood")) {
  cat("morvathen_twoStatePhyloLogLikelihood is not in this build\n")
} else {
  rates <- benchRates
  Q <- benchQ(rates)
  budget <- peerBudget()
  rows <- list()
  checks <- list()
  goal <- list()
  for (n in benchTipCounts()) {
    case <- benchCase(n)
    core <- case$core
    ours <- ourLogLik(core, rates, benchRoot)
    oursFlat <- ourLogLik(core, rates, c(1, 1))
    tOurs <- timeCalls(function() ourLogLik(core, rates, benchRoot), reps = 11L)
    tOursFlat <- timeCalls(function() ourLogLik(core, rates, c(1, 1)), reps = 11L)
    if (hasPeer("phytools")) {
      fit <- phytools::fitMk(case$tree, case$trait, fixedQ = Q, pi = benchRoot)
      peer <- fit$lik(Q)
      tPeer <- timeCalls(function() fit$lik(Q), reps = 5L, budget = budget)
      tCall <- timeCalls(function() phytools::fitMk(case$tree, case$trait, fixedQ = Q, pi = benchRoot),
                         reps = 3L, budget = budget / 2)
      rows[[length(rows) + 1L]] <- data.frame(
        tips = n, peer = "fitMk(fixedQ)", root = "pi (0.6, 0.4)",
        peer_logL = sprintf("%.8f", peer), our_logL = sprintf("%.8f", ours),
        abs_diff = sprintf("%.1e", abs(peer - ours)),
        peer_per_eval = fmtTime(tPeer$median), peer_reps = tPeer$reps * tPeer$per,
        our_per_eval = fmtTime(tOurs$median), ratio = fmtRatio(tPeer$median / tOurs$median),
        full_call = fmtTime(tCall$median), stringsAsFactors = FALSE)
      goal[[length(goal) + 1L]] <- c(n, tPeer$median / tOurs$median)
      names(goal)[length(goal)] <- "fitMk"
    }
    if (hasPeer("ape")) {
      dev <- aceDeviance(case$tree, case$trait, rates)
      p <- c(rates[[2]], rates[[1]])
      peer <- -dev(p) / 2
      tPeer <- timeCalls(function() dev(p), reps = 5L, budget = budget)
      rows[[length(rows) + 1L]] <- data.frame(
        tips = n, peer = "ace deviance", root = "flat (1, 1)",
        peer_logL = sprintf("%.8f", peer), our_logL = sprintf("%.8f", oursFlat),
        abs_diff = sprintf("%.1e", abs(peer - oursFlat)),
        peer_per_eval = fmtTime(tPeer$median), peer_reps = tPeer$reps * tPeer$per,
        our_per_eval = fmtTime(tOursFlat$median),
        ratio = fmtRatio(tPeer$median / tOursFlat$median), full_call = "",
        stringsAsFactors = FALSE)
      goal[[length(goal) + 1L]] <- c(n, tPeer$median / tOursFlat$median)
      names(goal)[length(goal)] <- "ace"
      if (n <= 1000L) {
        fitAce <- suppressWarnings(ape::ace(factor(case$trait, levels = c("0", "1")), case$tree,
                                            type = "discrete", model = "ARD", CI = FALSE))
        atAce <- ourLogLik(core, c(fitAce$rates[[2]], fitAce$rates[[1]]), c(1, 1))
        checks[[length(checks) + 1L]] <- data.frame(
          tips = n, ace_rate0to1 = signif(fitAce$rates[[2]], 6),
          ace_rate1to0 = signif(fitAce$rates[[1]], 6), ace_loglik = sprintf("%.8f", fitAce$loglik),
          our_logL_there = sprintf("%.8f", atAce),
          abs_diff = sprintf("%.1e", abs(fitAce$loglik - atAce)), stringsAsFactors = FALSE)
      }
    }
  }
  cat("\nrates 0-to-1 = ", rates[[1]], ", 1-to-0 = ", rates[[2]],
      " per unit depth; trees ape::rcoal(n) scaled to depth 1; ratio = peer / ours per evaluation\n",
      sep = "")
  if (length(rows)) printTable(do.call(rbind, rows))
  if (length(checks)) {
    cat("\nace's own fit (rates estimated; no stand-ins) against ours at ace's rates, root (1, 1):\n")
    printTable(do.call(rbind, checks))
  }
  g <- Filter(function(r) r[[1]] == 1000, goal)
  if (length(g)) {
    cat("\ngoal: at least 10,000 times faster per evaluation at 1000 tips: ",
        paste0(names(g), " ", fmtRatio(vapply(g, `[[`, numeric(1), 2)), "x",
               ifelse(vapply(g, `[[`, numeric(1), 2) >= 1e4, " (met)", " (missed)"),
               collapse = "; "), "\n", sep = "")
  }
}

# ---- one call of twoStateLogLik(): a plain tree, a prepared one ---------------
#
# The whole user call twoStateLogLik(tree, x, rates) against the parts it is
# made of and against closures that pay for the checks once:
#   plain        twoStateLogLik() on the phylo: checks, layout, trait matching
#                and the pruning pass in one compiled call;
#   prepared     twoStateLogLik() on prepareTree(tree), the same trait each
#                call (its names matched once);
#   prep_new     the same with the trait's names in another order at every
#                call (matched again each time);
#   closure      f(rates) of makeTwoStateLogLik(tree, x);
#   pass         the compiled pruning pass alone, on the laid-out tree;
#   diversitree  lik(rates, root = ROOT.FLAT) of make.mk2(tree, x), where
#                installed (its root weights are ours of root = "equal").
# Trees: the topology of ape::rtree(n) with Grafen's branch lengths (depth 1,
# ultrametric as make.mk2 asks; rcoal takes minutes at 1e5 tips).
local({
  sizes <- if (benchQuick()) c(1000L, 10000L) else c(1000L, 10000L, 100000L, 2^20)
  rates <- benchRates
  rows <- list()
  for (n in sizes) {
    tree <- ape::compute.brlen(benchTree(n, "rtree"), method = "Grafen")
    x <- simulateTrait(tree)
    set.seed(n)
    x <- x[sample.int(n)]
    other <- list(x[sample.int(n)], x[sample.int(n)])
    reps <- if (n > 1e5) 7L else 11L
    # Calls of a million tips one by one (each column alike), shorter ones in blocks.
    block <- if (n > 1e5) 0 else 0.05
    timed <- function(f) timeCalls(f, reps = reps, minBlock = block)
    # (a build without prepareTree(): its columns are NA)
    prepared <- exists("prepareTree", asNamespace("morvathen"))
    p <- if (prepared) prepareTree(tree)
    f <- makeTwoStateLogLik(tree, x)
    ns <- asNamespace("morvathen")
    core <- ns$.coreTree(tree)
    tips <- ns$.coreTrait(x, core$tipLabels)$states
    pass <- function() {
      .Call("morvathen_twoStatePhyloLogLikelihood", core$edge, tips, core$lengths,
            rates[[1]], rates[[2]], c(0.5, 0.5), PACKAGE = "morvathen")
    }
    k <- 0L
    values <- c(plain = twoStateLogLik(tree, x, rates), pass = pass())
    tPlain <- timed(function() twoStateLogLik(tree, x, rates))
    tPrep <- tNew <- list(median = NA_real_)
    if (prepared) {
      values <- c(values, prepared = twoStateLogLik(p, x, rates),
                  prep_new = twoStateLogLik(p, other[[1]], rates))
      tPrep <- timed(function() twoStateLogLik(p, x, rates))
      tNew <- timed(function() {
        k <<- k + 1L
        twoStateLogLik(p, other[[k %% 2L + 1L]], rates)
      })
    }
    tClosure <- timed(function() f(rates))
    tPass <- timed(pass)
    row <- data.frame(tips = format(n, big.mark = ","), plain = fmtTime(tPlain$median),
                      prepared = fmtTime(tPrep$median), prep_new = fmtTime(tNew$median),
                      closure = fmtTime(tClosure$median), pass = fmtTime(tPass$median),
                      plain_vs_closure = fmtRatio(tPlain$median / tClosure$median),
                      prepared_vs_pass = fmtRatio(tPrep$median / tPass$median),
                      # the user-facing calls share the closure's computation; the bare
                      # pass (the pruning entry's own arithmetic) agrees to rounding
                      identical = all(values[names(values) != "pass"] == values[["plain"]]),
                      pass_diff = sprintf("%.1e", abs(values[["pass"]] - values[["plain"]]) /
                                                   abs(values[["plain"]])),
                      closure_diff = sprintf("%.1e", abs(f(rates) - values[[1]])),
                      stringsAsFactors = FALSE)
    if (hasPeer("diversitree")) {
      lik <- diversitree::make.mk2(tree, stats::setNames(as.integer(x), names(x)))
      peer <- lik(unname(rates), root = diversitree::ROOT.FLAT)
      tPeer <- timed(function() lik(unname(rates), root = diversitree::ROOT.FLAT))
      row$diversitree <- fmtTime(tPeer$median)
      row$diversitree_diff <- sprintf("%.1e", abs(peer - values[[1]]))
      row$plain_vs_diversitree <- fmtRatio(tPlain$median / tPeer$median)
    }
    rows[[length(rows) + 1L]] <- row
    rm(p, f, core)
    invisible(gc(FALSE))
  }
  cat("\none twoStateLogLik() call, root \"equal\": plain tree, prepared tree, closure, pass alone",
      if (hasPeer("diversitree")) ", diversitree's make.mk2 closure", "\n", sep = "")
  printTable(do.call(rbind, rows))
  cat("goals: plain within 3x of the closure at 1e5 tips; prepared within 2x of the pass ",
      "at 2^20 tips\n", sep = "")
})
