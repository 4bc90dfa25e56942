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
#   castor's values  Without an eigendecomposition of Q, castor's asr_mk_model
#             and fit_mk form each branch's exp(Q t) by a truncated series
#             whose error does not shrink with its accuracy setting (on a
#             branch of length 0.01 at rates 0.3 and 0.5 its P(0 -> 1) is
#             0.003000, the first-order term 0.3 * 0.01, against the exact
#             0.002988).  Its log-likelihoods therefore differ from ours and
#             diversitree's by 1e-3 to 1e-1, not because of the root or the
#             rate matrix: castor's own pruning routine given the
#             eigendecomposition of Q (castor_eigen_abs_diff, with its root
#             prior "likelihoods", i.e. root = "fitzjohn") agrees with ours to
#             1e-12.  For its fit, fit_mk_rates_our_logL_diff is our
#             log-likelihood at fit_mk's rates minus our maximum: the
#             optimum of the approximation lies near, not at, the maximum.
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

# castor's pruning routine (internal to castor) with the eigendecomposition of
# Q given, so that it forms exp(Q t) exactly; rootType "custom" (with `prior`)
# or "likelihoods".
castorExactLogLik <- function(tree, states, Q, rootType, prior = numeric(0)) {
  e <- eigen(Q)
  V <- Re(e$vectors)
  routine <- get("ASR_with_fixed_rates_Markov_model_CPP", envir = asNamespace("castor"))
  routine(Ntips = length(tree$tip.label), Nnodes = tree$Nnode, Nedges = nrow(tree$edge),
          Nstates = 2L, tree_edge = as.vector(t(tree$edge)) - 1, edge_length = tree$edge.length,
          transition_matrix = as.vector(t(Q)), eigenvalues = Re(e$values),
          EVmatrix = as.vector(t(V)), inverse_EVmatrix = as.vector(t(solve(V))),
          prior_probabilities_per_tip = as.vector(t(diag(2)[states, , drop = FALSE])),
          root_prior_type = rootType, root_prior = prior, include_ancestral_likelihoods = FALSE,
          reroot = FALSE, runtime_out_seconds = 0, exponentiation_accuracy = 1e-3,
          max_polynomials = 1000, store_exponentials = TRUE)$loglikelihood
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
    row$castor_eigen_abs_diff <- tryCatch(
      sprintf("%.1e", abs(castorExactLogLik(tree, states, Q, "likelihoods") - ours)),
      error = function(e) "n/a")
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
    cq <- cfit$transition_matrix
    frow$fit_mk_rates_our_logL_diff <- sprintf("%.1e", twoStateLogLik(tree, x, c(cq[1, 2], cq[2, 1]),
                                                                      root = "fitzjohn") - fit$logLik)
    frow$fit_mk <- fmtTime(tCfit$median)
  }
  fitRows[[length(fitRows) + 1L]] <- frow
}

cat("\nThe log-likelihood function (root weights of the root's conditional likelihoods);",
    "ratio = diversitree / ours per evaluation\n")
printTable(do.call(rbind, fnRows))
if (haveCastor) {
  cat("castor: its public calls form exp(Q t) by a truncated series (hence castor_flat_abs_diff);",
      "its routine given the eigendecomposition of Q agrees with ours (castor_eigen_abs_diff,",
      "root prior \"likelihoods\" = root \"fitzjohn\")\n")
}
cat("\nThe ML fit (two free rates); ratio = find.mle / our whole fitTwoState() call;",
    "logL_diff = peer's maximum - ours\n")
printTable(do.call(rbind, fitRows))
if (haveCastor) {
  cat("fit_mk maximises castor's approximate likelihood; fit_mk_rates_our_logL_diff = our",
      "log-likelihood at its rates - our maximum\n")
}

# twoStateLogLik() itself, one call on one tree (checks, layout, pass), which
# the issue measured at 6.5 ms and 181 ms at 1000 and 10,000 tips.
callRows <- list()
for (n in intersect(benchTipCounts(), c(1000L, 10000L))) {
  case <- modelCase(n)
  r <- unname(case$rates)
  tEqual <- timeCalls(function() twoStateLogLik(case$tree, case$x, r), reps = 21L)
  tFj <- timeCalls(function() twoStateLogLik(case$tree, case$x, r, root = "fitzjohn"), reps = 21L)
  f <- makeTwoStateLogLik(case$tree, case$x)
  tF <- timeCalls(function() f(r), reps = 21L)
  callRows[[length(callRows) + 1L]] <- data.frame(
    tips = n, twoStateLogLik_equal = fmtTime(tEqual$median),
    twoStateLogLik_fitzjohn = fmtTime(tFj$median), function_call = fmtTime(tF$median),
    stringsAsFactors = FALSE)
}
cat("\nOne twoStateLogLik() call on one tree (checks, layout and pass) against the function",
    "of makeTwoStateLogLik()\n")
printTable(do.call(rbind, callRows))
for (g in goals) {
  if (!(g$n %in% c(1000L, 10000L))) next
  met <- g$ratio >= 5 && (is.null(g$diff) || g$diff <= 1e-4)
  cat(sprintf("goal: %s at %d tips at least 5 times diversitree%s: %sx%s\n", g$what, g$n,
              if (is.null(g$diff)) "" else " at the same optimum (1e-4)", fmtRatio(g$ratio),
              if (met) " (met)" else " (missed)"))
}
