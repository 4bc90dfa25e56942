# The log-likelihood as a function and the ML fit: morvathen against
# diversitree (make.mk2, find.mle) and castor (asr_mk_model, fit_mk), side by
# side on the same trees and trait, with the root weights proportional to the
# root's conditional likelihoods (root = "fitzjohn": diversitree's default,
# castor's root_prior = "likelihoods").
#
# What is timed:
#   function  ours: f <- makeTwoStateLogLik(tree, x, "fitzjohn"), f(rates) and
#             f(rates, gradient = TRUE); diversitree: lik <- make.mk2(tree, x),
#             lik(rates); castor has no likelihood function, so one
#             asr_mk_model(transition_matrix = Q) call (its set-up included)
#             is shown for scale; with a given Q castor takes no root weights
#             of the conditional likelihoods, so its value is compared with
#             ours at equal root weights (its "flat").
#   fit       ours: the whole fitTwoState(tree, x, root = "fitzjohn") call
#             (checks, layout, search, standard errors); diversitree:
#             find.mle(lik, start) alone, with lik made beforehand and the
#             start ours (the Fitch score over the tree length for both
#             rates); castor: fit_mk(rate_model = "ARD").
# Times are medians.  The trait is simulated so that it changes about 0.25
# times per tip on the tree (informative data at every size).

options(morvathen.bench.child = TRUE)
source(file.path("bench", "bench-common.R"))

scriptHeader("Log-likelihood function and ML fit: morvathen vs diversitree and castor")

modelCase <- function(n) {
  tree <- benchTree(n)
  total <- sum(tree$edge.length)
  rates <- c(rate0to1 = 0.1, rate1to0 = 0.15) * n / total
  trait <- simulateTrait(tree, rates = rates, root = c(0.5, 0.5))
  list(tree = tree, trait = trait, x = stats::setNames(as.integer(trait), names(trait)),
       rates = rates)
}

haveDiversitree <- hasPeer("diversitree")
haveCastor <- hasPeer("castor")
budget <- peerBudget()
fnRows <- list()
fitRows <- list()
goals <- list()
for (n in intersect(benchTipCounts(), c(100L, 1000L, 10000L))) {
  case <- modelCase(n)
  tree <- case$tree
  x <- case$x
  r <- unname(case$rates)
  f <- makeTwoStateLogLik(tree, x, root = "fitzjohn")
  ours <- f(r)
  tOurs <- timeCalls(function() f(r), reps = 11L)
  tGrad <- timeCalls(function() f(r, gradient = TRUE), reps = 11L)
  row <- data.frame(tips = n, our_logL = sprintf("%.8f", ours), our_per_eval = fmtTime(tOurs$median),
                    our_with_gradient = fmtTime(tGrad$median), stringsAsFactors = FALSE)
  if (haveDiversitree) {
    lik <- diversitree::make.mk2(tree, x)
    peer <- lik(r)
    tPeer <- timeCalls(function() lik(r), reps = 11L, budget = budget)
    row$diversitree_abs_diff <- sprintf("%.1e", abs(peer - ours))
    row$diversitree_per_eval <- fmtTime(tPeer$median)
    row$ratio <- fmtRatio(tPeer$median / tOurs$median)
    goals[[length(goals) + 1L]] <- list(what = "function", n = n, ratio = tPeer$median / tOurs$median)
  }
  if (haveCastor) {
    Q <- benchQ(r)
    dimnames(Q) <- NULL
    states <- x[tree$tip.label] + 1L
    cas <- castor::asr_mk_model(tree, states, Nstates = 2, transition_matrix = Q,
                                include_ancestral_likelihoods = FALSE, root_prior = "flat")
    tCas <- timeCalls(function() {
      castor::asr_mk_model(tree, states, Nstates = 2, transition_matrix = Q,
                           include_ancestral_likelihoods = FALSE, root_prior = "flat")
    }, reps = 5L, budget = budget)
    row$castor_flat_abs_diff <- sprintf("%.1e", abs(cas$loglikelihood -
                                                      twoStateLogLik(tree, x, r, root = "equal")))
    row$castor_per_call <- fmtTime(tCas$median)
  }
  fnRows[[length(fnRows) + 1L]] <- row

  fit <- fitTwoState(tree, x, root = "fitzjohn")
  tFit <- timeCalls(function() fitTwoState(tree, x, root = "fitzjohn"), reps = 7L)
  start <- fit$start
  frow <- data.frame(tips = n, our_logL = sprintf("%.6f", fit$logLik),
                     our_rates = paste(signif(coef(fit), 5), collapse = ", "),
                     our_fit = fmtTime(tFit$median), stringsAsFactors = FALSE)
  if (haveDiversitree) {
    ml <- diversitree::find.mle(lik, start)
    tMle <- timeCalls(function() diversitree::find.mle(lik, start), reps = 5L, budget = budget)
    frow$find.mle_logL_diff <- sprintf("%.1e", ml$lnLik - fit$logLik)
    frow$find.mle_rates <- paste(signif(ml$par, 5), collapse = ", ")
    frow$find.mle <- fmtTime(tMle$median)
    frow$ratio <- fmtRatio(tMle$median / tFit$median)
    goals[[length(goals) + 1L]] <- list(what = "fit", n = n, ratio = tMle$median / tFit$median,
                                        diff = abs(ml$lnLik - fit$logLik))
  }
  if (haveCastor) {
    states <- x[tree$tip.label] + 1L
    cfit <- castor::fit_mk(tree, 2, tip_states = states, rate_model = "ARD",
                           root_prior = "likelihoods")
    tCfit <- timeCalls(function() {
      castor::fit_mk(tree, 2, tip_states = states, rate_model = "ARD", root_prior = "likelihoods")
    }, reps = 3L, budget = budget)
    frow$fit_mk_logL_diff <- sprintf("%.1e", cfit$loglikelihood - fit$logLik)
    frow$fit_mk <- fmtTime(tCfit$median)
  }
  fitRows[[length(fitRows) + 1L]] <- frow
}

cat("\nThe log-likelihood function (root weights of the root's conditional likelihoods);",
    "ratio = diversitree / ours per evaluation\n")
printTable(do.call(rbind, fnRows))
cat("\nThe ML fit (two free rates); ratio = find.mle / our whole fitTwoState() call;",
    "logL_diff = peer's maximum - ours\n")
printTable(do.call(rbind, fitRows))
for (g in goals) {
  if (!(g$n %in% c(1000L, 10000L))) next
  met <- g$ratio >= 5 && (is.null(g$diff) || g$diff <= 1e-4)
  cat(sprintf("goal: %s at %d tips at least 5 times diversitree%s: %sx%s\n", g$what, g$n,
              if (is.null(g$diff)) "" else " at the same optimum (1e-4)", fmtRatio(g$ratio),
              if (met) " (met)" else " (missed)"))
}
