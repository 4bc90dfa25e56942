#' Bayesian sample of the rates of a hidden-rate or trait-pair model, with its evidence
#'
#' Draws the rates of a model of [fitHiddenRates()] (one trait, `y = NULL`)
#' or of [fitTraitPair()] (two traits) from their posterior by
#' Metropolis-Hastings on the exact likelihood (pruning with the model's
#' transition matrices), and estimates the model's marginal likelihood (the
#' evidence) from the draws for comparisons by Bayes factors
#' ([bayesFactors()]).
#'
#' @section The sampler:
#' The chain moves in the logs of the free rates by a multivariate normal
#' random walk. During the burn-in the walk adapts: every 50 iterations its
#' covariance becomes that of the burn-in's draws so far (from the first
#' quarter of the burn-in on, once there are enough of them), scaled by
#' `2.38^2 / d` for `d` rates and by a factor tuned towards an acceptance
#' of 0.25. After the burn-in the proposal is fixed, so the recorded draws
#' come from one Metropolis-Hastings kernel whose target is the posterior.
#' The walk starts from the posterior mode (found from the maximum-likelihood
#' fit of the same model, see [fitHiddenRates()]) with the curvature there
#' as its first covariance; with `chains = k` the other chains start three
#' standard deviations away on deterministic directions, so that chains that
#' agree mean something. [print()] and [summary()] give effective sample sizes
#' ([coda::effectiveSize()], summed over the chains) and, for several chains,
#' potential scale reduction factors ([coda::gelman.diag()]), and warn as
#' [sampleRates()] does when an effective size is below 100 or a factor
#' above 1.05.
#'
#' The prior of each rate is gamma; the default is exponential with a mean
#' of one change from the root to a tip (shape 1, gamma rate the tree's
#' height), as for [sampleRates()].
#'
#' A model whose classes can be exchanged without changing the posterior
#' (the built-in hidden-rate models, with the same prior for every rate and a
#' root treatment that does not tell the classes apart) has every mode
#' twice, once per labelling. The draws are then relabelled, as the fits
#' are, so that the slow class is the one whose trait changes less: the
#' summaries describe one labelling; the evidence is that of the model.
#'
#' @section The evidence:
#' The log marginal likelihood, `log p(data | model) = log integral of L(r)
#' pi(r) dr`, is estimated by bridge sampling (Meng and Wong, 1996; with the
#' iterative optimal bridge function) between the posterior in the log rates
#' and a multivariate normal fitted to the first half of each chain's draws;
#' the second halves and four times as many normal draws enter the estimate. Its
#' standard error (`logEvidenceSE`) is the root of the approximate relative
#' mean squared error of Fruehwirth-Schnatter (2004), with the autocorrelation
#' of the chains taken into account through the effective size of the
#' bridge's terms. On a two-rate model the estimate agrees with the exact
#' evidence of [posteriorRates()] and with a brute-force quadrature over the
#' log rates within that error. The normal draws come from one more
#' L'Ecuyer-CMRG stream after the chains'.
#'
#' @section Random numbers:
#' Chain `i` runs on its own L'Ecuyer-CMRG stream, made from `seed` as in
#' [sampleRates()] with several chains: stream 1 is the state `set.seed(seed)`
#' gives under `RNGkind("L'Ecuyer-CMRG")`, each further one comes by
#' [parallel::nextRNGStream()]. With `seed = NULL` the number is drawn by one
#' call of `sample.int()`; apart from that R's random state is the same after
#' the run as before.
#'
#' @inheritParams fitHiddenRates
#' @param x The trait (or the first trait of a pair), as in [fitHiddenRates()].
#' @param y `NULL` for a hidden-rate model of `x`, or the second trait for a
#'   model of [fitTraitPair()].
#' @param model The model: as in [fitHiddenRates()] (default `"ARD"`) or, with
#'   `y`, as in [fitTraitPair()] (default `"dependent"`); or an index matrix.
#' @param rateClasses,switching For a hidden-rate model, as in
#'   [fitHiddenRates()].
#' @param prior Gamma priors of the rates: `c(shape, rate)` for every rate, or
#'   a matrix of one row per rate and columns shape and rate. `NULL` (the
#'   default): shape 1 and rate the tree's height.
#' @param iterations The number of iterations of each chain, burn-in included.
#' @param burnIn The first iterations of each chain, during which the
#'   proposal adapts; not recorded.
#' @param thin Record every `thin`-th iteration after the burn-in.
#' @param chains The number of chains.
#' @param seed `NULL`, a number, or an L'Ecuyer-CMRG stream (see Random
#'   numbers).
#' @param evidence Estimate the log evidence (see The evidence).
#' @return An object of class `"markovBayes"`: a list with `chains` (one data
#'   frame per chain: `iteration`, `logPosterior`, `logLik` and one column
#'   per rate), `logEvidence` and `logEvidenceSE` (`NA` when not asked),
#'   `acceptance` (per chain, after the burn-in), `proposal` (each chain's
#'   covariance of the walk after the burn-in), `mode` (the posterior mode of
#'   the rates), `starts`, `prior` (rates x (shape, rate)), `priorDefault`,
#'   `relabelled`, `paramNames`, `states`, `index`, `model`, `kind`, `root`,
#'   `iterations`, `burnIn`, `thin`, `levels`, `nTips`, `streams`, `dataKey`
#'   and `call`. It has [print()], [summary()], [coda::as.mcmc()] and
#'   [coda::as.mcmc.list()] methods and goes into [bayesFactors()].
#' @references Meng, X.-L. and Wong, W. H. (1996). Simulating ratios of
#'   normalizing constants via a simple identity: a theoretical exploration.
#'   Statistica Sinica 6, 831-860.
#'
#'   Fruehwirth-Schnatter, S. (2004). Estimating marginal likelihoods for
#'   mixture and Markov switching models using bridge sampling techniques.
#'   The Econometrics Journal 7, 143-167.
#' @seealso [bayesFactors()], [fitHiddenRates()], [fitTraitPair()],
#'   [sampleRates()] and [posteriorRates()] for the two-state chain.
#' @examples
#' tree <- exampleTrees[[1]]
#' one <- sampleModelRates(tree, exampleTrait, rateClasses = 1, iterations = 3000,
#'                         burnIn = 1000, seed = 1)
#' one
#' two <- sampleModelRates(tree, exampleTrait, rateClasses = 2, model = "ER",
#'                         iterations = 3000, burnIn = 1000, seed = 1)
#' summary(two)
#' bayesFactors(`one class` = one, `two classes` = two)
#' coda::effectiveSize(coda::as.mcmc.list(two))
#' @export
sampleModelRates <- function(tree, x, y = NULL, model = NULL, rateClasses = 2,
                             switching = c("one", "free"), root = "equal", prior = NULL,
                             iterations = 10000L, burnIn = 2000L, thin = 5L, chains = 2L,
                             seed = NULL, evidence = TRUE) {
  call <- match.call()
  lengths <- .checkRunLengths(iterations, burnIn, thin)
  iterations <- lengths$iterations
  burnIn <- lengths$burnIn
  thin <- lengths$thin
  if ((iterations - burnIn) %/% thin < 4L) {
    .abort("`thin` (", thin, ") leaves fewer than 4 draws per chain after the burn-in: make ",
           "`iterations` - `burnIn` at least 4 times `thin`")
  }
  chains <- .checkCount(chains, "chains", min = 1L)
  seed <- .checkSeed(seed)
  .checkStreamSeed(seed)
  if (!is.logical(evidence) || length(evidence) != 1L || is.na(evidence)) {
    .abort("`evidence` must be TRUE or FALSE")
  }
  if (is.null(y)) {
    setup <- .hiddenRatesSetup(tree, x, rateClasses, if (is.null(model)) "ARD" else model,
                               if (identical(switching, c("one", "free"))) "one" else switching,
                               root)
    levels <- setup$traits[[1L]]$levels
  } else {
    setup <- .traitPairSetup(tree, x, y, if (is.null(model)) "dependent" else model, root)
    levels <- list(x = setup$traits[[1L]]$levels, y = setup$traits[[2L]]$levels)
  }
  design <- setup$design
  p <- design$p
  logScale <- sum(vapply(setup$traits, `[[`, numeric(1), "logScale"))
  priorDefault <- is.null(prior)
  priorTable <- .modelPrior(prior, design$paramNames, .treeScale(.coreTreeSample(tree, "tree")))
  target <- .modelTarget(setup$evaluate, priorTable)

  # R's random state is left as it was, but for the one draw of a missing seed.
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  saved <- .saveRandomState()
  on.exit(.restoreRandomState(saved), add = TRUE)

  mode <- .modelPosteriorMode(setup, target)
  relabel <- .classPermutation(setup, priorTable, target, mode$theta)
  starts <- .spreadStarts(mode$theta, mode$cov, chains)
  streams <- .chainStreams(seed, chains + 1L)
  runs <- lapply(seq_len(chains), function(k) {
    assign(".Random.seed", streams[[k]], envir = globalenv())
    .metropolisChain(target, starts[k, ], mode$cov, iterations, burnIn, thin)
  })
  names <- design$paramNames
  traces <- lapply(runs, function(r) {
    theta <- r$theta
    if (!is.null(relabel)) {
      flip <- apply(theta, 1L, relabel$slowLast)
      theta[flip, ] <- theta[flip, relabel$perm, drop = FALSE]
    }
    rates <- exp(theta)
    colnames(rates) <- names
    data.frame(iteration = r$iteration, logPosterior = r$logPosterior,
               logLik = r$logLik + logScale, rates, check.names = FALSE)
  })
  logEvidence <- c(estimate = NA_real_, se = NA_real_)
  if (evidence) {
    assign(".Random.seed", streams[[chains + 1L]], envir = globalenv())
    thetas <- lapply(traces, function(tr) log(as.matrix(tr[, names, drop = FALSE])))
    logEvidence <- .bridgeEvidence(thetas, target, relabel)
    logEvidence[["estimate"]] <- logEvidence[["estimate"]] + logScale
  }
  structure(list(
    chains = traces,
    logEvidence = logEvidence[["estimate"]],
    logEvidenceSE = logEvidence[["se"]],
    acceptance = vapply(runs, `[[`, numeric(1), "acceptance"),
    proposal = lapply(runs, `[[`, "cov"),
    mode = stats::setNames(exp(mode$theta), names),
    starts = matrix(exp(starts), chains, p, dimnames = list(NULL, names)),
    prior = priorTable, priorDefault = priorDefault,
    relabelled = !is.null(relabel),
    paramNames = names, states = design$states, index = design$index, model = design$label,
    kind = design$kind, root = setup$rootChoice, iterations = iterations, burnIn = burnIn,
    thin = thin, levels = levels, nTips = setup$layout$nTips, streams = streams[seq_len(chains)],
    dataKey = .traitKey(setup$layout, if (is.null(y)) setup$traits[[1L]]$states else
      paste(setup$traits[[1L]]$states, setup$traits[[2L]]$states)),
    call = call), class = "markovBayes")
}

# The gamma priors of the p rates as a p x 2 matrix (shape, rate): from
# c(shape, rate) for all, a p x 2 matrix, or NULL for shape 1 and rate
# `scale` (the tree's height).
.modelPrior <- function(prior, paramNames, scale) {
  p <- length(paramNames)
  if (is.null(prior)) prior <- c(1, scale)
  if (is.data.frame(prior)) prior <- as.matrix(prior)
  if (!is.numeric(prior) || !(length(prior) == 2L || (is.matrix(prior) && nrow(prior) == p &&
                                                      ncol(prior) == 2L))) {
    .abort("`prior` must be c(shape, rate) of a gamma prior for every rate, or a matrix of ",
           p, " rows (one per rate: ", .listSome(paramNames, 4L), ") and 2 columns (shape, rate)")
  }
  if (anyNA(prior) || any(!is.finite(prior)) || any(prior <= 0)) {
    .abort("`prior` must hold finite positive gamma shapes and rates")
  }
  out <- if (is.matrix(prior)) prior + 0 else matrix(as.numeric(prior), p, 2L, byrow = TRUE)
  dimnames(out) <- list(paramNames, c("shape", "rate"))
  out
}

# The log posterior density of the log rates theta (the gamma densities of
# the rates times their Jacobian, normalised, so that its integral over theta
# is the evidence): f(theta) with attribute "logLik"; -Inf where the data
# are impossible.
.modelTarget <- function(evaluate, priorTable) {
  shape <- priorTable[, 1L]
  rate <- priorTable[, 2L]
  constant <- sum(shape * log(rate) - lgamma(shape))
  function(theta) {
    r <- exp(theta)
    if (any(!is.finite(r)) || any(r <= 0)) return(structure(-Inf, logLik = -Inf))
    ll <- as.numeric(evaluate(r))
    if (!is.finite(ll)) return(structure(-Inf, logLik = -Inf))
    structure(ll + constant + sum(shape * theta - rate * r), logLik = ll)
  }
}

# The posterior mode in the log rates, from the maximum-likelihood fit (rates
# at 0 moved to a hundredth of their prior mean), and the inverse of the
# curvature there (a diagonal of 1 where it is not positive definite).
.modelPosteriorMode <- function(setup, target) {
  fit <- suppressWarnings(.fitMarkov(setup, 4L, list(maxit = 1000L)))
  prior <- environment(target)$shape / environment(target)$rate
  r <- as.numeric(fit$estimates)
  low <- !is.finite(r) | r < prior * 1e-2
  r[low] <- prior[low] * 1e-2
  theta0 <- log(r)
  f <- function(th) {
    v <- as.numeric(target(th))
    if (is.finite(v)) -v else 1e300
  }
  best <- stats::optim(theta0, f, method = "BFGS", control = list(maxit = 500L, reltol = 1e-12))
  if (!(best$value < f(theta0))) best$par <- theta0
  H <- stats::optimHess(best$par, f)
  cov <- tryCatch({
    e <- eigen((H + t(H)) / 2, symmetric = TRUE)
    if (all(is.finite(e$values)) && min(e$values) > 1e-8) solve((H + t(H)) / 2) else NULL
  }, error = function(e) NULL)
  if (is.null(cov)) cov <- diag(length(best$par))
  list(theta = best$par, cov = cov)
}

# For a model whose classes can be swapped without changing the posterior:
# the permutation of the parameters that swaps them (perm) and a function
# telling whether a point has its slow class last (slowLast); else NULL.
.classPermutation <- function(setup, priorTable, target, theta) {
  design <- setup$design
  rc <- setup$rateClasses
  if (design$kind != "hidden" || design$label == "index matrix" || is.na(rc) || rc < 2L) return(NULL)
  if (any(priorTable[, 1L] != priorTable[1L, 1L]) || any(priorTable[, 2L] != priorTable[1L, 2L])) {
    return(NULL)
  }
  statePerm <- as.vector(rbind(2L * (rc:1 - 1L) + 1L, 2L * (rc:1 - 1L) + 2L))
  idx <- design$index
  perm <- integer(design$p)
  for (a in seq_len(design$p)) {
    cell <- which(idx == a, arr.ind = TRUE)[1L, ]
    perm[a] <- idx[statePerm[cell[1L]], statePerm[cell[2L]]]
  }
  if (any(perm < 1L) || anyDuplicated(perm)) return(NULL)
  # The swap must leave the posterior as it is (the root treatment may tell
  # the classes apart): checked at the mode and at a point off it.
  for (th in list(theta, theta + seq_along(theta) / (3 * length(theta)))) {
    a <- as.numeric(target(th))
    b <- as.numeric(target(th[perm]))
    if (!is.finite(a) || abs(a - b) > 1e-8 * max(1, abs(a))) return(NULL)
  }
  first <- idx[1L, 2L]
  firstBack <- idx[2L, 1L]
  last <- idx[2L * rc - 1L, 2L * rc]
  lastBack <- idx[2L * rc, 2L * rc - 1L]
  list(perm = perm, slowLast = function(th) {
    exp(th[first]) + exp(th[firstBack]) > exp(th[last]) + exp(th[lastBack])
  })
}

# Starting points of the chains, one row each: the first at the mode, the
# others three standard deviations out along deterministic directions
# (normal scores of a Halton sequence, scaled to length 3 in the curvature's
# metric).
.spreadStarts <- function(theta, cov, chains) {
  out <- matrix(theta, chains, length(theta), byrow = TRUE)
  if (chains < 2L) return(out)
  L <- t(chol(cov + diag(1e-12, length(theta))))
  z <- stats::qnorm(.halton(chains - 1L, length(theta)))
  for (k in seq_len(chains - 1L)) {
    u <- z[k, ] / sqrt(sum(z[k, ]^2))
    out[k + 1L, ] <- theta + 3 * drop(L %*% u)
  }
  out
}

# One adaptive random-walk Metropolis chain in the log rates, on R's current
# random stream: the proposal adapts during the burn-in only (see
# sampleModelRates()).  Returns the recorded iterations, log rates,
# log posteriors and log-likelihoods, the acceptance after the burn-in and
# the final proposal covariance.
.metropolisChain <- function(target, start, cov0, iterations, burnIn, thin) {
  d <- length(start)
  theta <- start
  lp <- target(theta)
  if (!is.finite(lp)) .abort("the data are impossible at the chain's starting rates")
  cov <- cov0 * 2.38^2 / d
  L <- t(chol(cov))
  lambda <- 1
  nKeep <- (iterations - burnIn) %/% thin
  keepTheta <- matrix(0, nKeep, d)
  keepLp <- keepLl <- numeric(nKeep)
  keepIt <- integer(nKeep)
  burnDraws <- matrix(0, burnIn, d)
  batch <- 50L
  accBatch <- 0L
  accepted <- 0L
  stage <- 0L
  kept <- 0L
  for (it in seq_len(iterations) - 1L) {
    proposal <- theta + lambda * drop(L %*% stats::rnorm(d))
    lpNew <- target(proposal)
    if (log(stats::runif(1L)) < lpNew - lp) {
      theta <- proposal
      lp <- lpNew
      if (it < burnIn) accBatch <- accBatch + 1L else accepted <- accepted + 1L
    }
    if (it < burnIn) {
      burnDraws[it + 1L, ] <- theta
      if ((it + 1L) %% batch == 0L) {
        stage <- stage + 1L
        rate <- accBatch / batch
        accBatch <- 0L
        lambda <- lambda * exp((rate - 0.25) * min(1, 3 / sqrt(stage)))
        from <- max(1L, (it + 1L) %/% 4L)
        if (it + 1L - from >= 20L * d) {
          S <- stats::cov(burnDraws[from:(it + 1L), , drop = FALSE])
          S <- (S + t(S)) / 2 + diag(1e-10, d)
          chol <- tryCatch(t(chol(S * 2.38^2 / d)), error = function(e) NULL)
          if (!is.null(chol) && all(is.finite(chol))) {
            # The scale tuned so far is relative to the old shape; a new
            # shape starts from the optimal scale again.
            L <- chol
            if (stage %% 4L == 0L) lambda <- sqrt(lambda)
          }
        }
      }
    } else if ((it - burnIn) %% thin == 0L && kept < nKeep) {
      kept <- kept + 1L
      keepTheta[kept, ] <- theta
      keepLp[kept] <- lp
      keepLl[kept] <- attr(lp, "logLik")
      keepIt[kept] <- it
    }
  }
  list(theta = keepTheta, logPosterior = keepLp, logLik = keepLl, iteration = keepIt,
       acceptance = accepted / (iterations - burnIn), cov = lambda^2 * L %*% t(L))
}

# The log evidence by bridge sampling between the posterior (the draws of
# `thetas`, one matrix of log rates per chain) and a multivariate normal
# fitted to the first half of each chain; the second halves and four times
# as many normal draws (from R's current stream) enter the iterative optimal
# bridge.
# With `relabel` the draws are of the posterior folded onto one labelling of
# the classes, whose density is twice the posterior there: the target is
# taken so.  c(estimate, se), se the root of the approximate relative mean
# squared error.
.bridgeEvidence <- function(thetas, target, relabel = NULL) {
  halves <- lapply(thetas, function(m) {
    n <- nrow(m)
    h <- n %/% 2L
    list(fit = m[seq_len(h), , drop = FALSE], use = m[(h + 1L):n, , drop = FALSE])
  })
  fitDraws <- do.call(rbind, lapply(halves, `[[`, "fit"))
  useDraws <- lapply(halves, `[[`, "use")
  d <- ncol(fitDraws)
  mu <- colMeans(fitDraws)
  S <- stats::cov(fitDraws)
  S <- (S + t(S)) / 2 + diag(1e-10 * max(1, mean(diag(S))), d)
  R <- chol(S)
  logDetHalf <- sum(log(diag(R)))
  logNormal <- function(th) {
    z <- backsolve(R, t(sweep(th, 2L, mu)), transpose = TRUE)
    -0.5 * colSums(z^2) - logDetHalf - d / 2 * log(2 * pi)
  }
  logTarget <- function(th) {
    apply(th, 1L, function(t) {
      if (is.null(relabel)) return(as.numeric(target(t)))
      if (relabel$slowLast(t)) -Inf else log(2) + as.numeric(target(t))
    })
  }
  n2 <- 4L * sum(vapply(useDraws, nrow, 0L))
  proposal <- sweep(matrix(stats::rnorm(n2 * d), n2, d) %*% R, 2L, mu, "+")
  l1 <- lapply(useDraws, function(m) logTarget(m) - logNormal(m))
  l2 <- logTarget(proposal) - logNormal(proposal)
  all1 <- unlist(l1)
  # The chains' draws are correlated: their weight in the bridge is their
  # effective number.
  ess <- .bridgeESS(l1)
  s1 <- ess / (ess + n2)
  s2 <- n2 / (ess + n2)
  shift <- stats::median(all1)
  e1 <- exp(all1 - shift)
  e2 <- exp(l2 - shift)
  r <- 1
  for (i in seq_len(1000L)) {
    rNew <- mean(e2 / (s1 * e2 + s2 * r)) / mean(1 / (s1 * e1 + s2 * r))
    done <- abs(log(rNew) - log(r)) < 1e-10
    r <- rNew
    if (done) break
  }
  logZ <- log(r) + shift
  # Relative mean squared error (the normal's draws independent, the
  # posterior's term through the effective size of its terms).
  f1 <- (e2 / r) / (s1 * e2 / r + s2)
  f2 <- lapply(l1, function(l) 1 / (s1 * exp(l - logZ) + s2))
  f2all <- unlist(f2)
  essF2 <- .bridgeESS(f2)
  re2 <- stats::var(f1) / mean(f1)^2 / n2 + stats::var(f2all) / mean(f2all)^2 / essF2
  c(estimate = logZ, se = sqrt(re2))
}

# The effective size of a quantity over the chains (summed; at most the
# number of draws; the number of draws when it does not vary).
.bridgeESS <- function(parts) {
  n <- sum(lengths(parts))
  v <- unlist(parts)
  if (!all(is.finite(v)) || stats::var(v) <= 0) return(n)
  ess <- sum(vapply(parts, function(x) {
    if (length(x) < 4L || stats::var(x) <= 0) return(length(x))
    as.numeric(coda::effectiveSize(coda::mcmc(x)))
  }, numeric(1)))
  min(n, max(1, ess))
}

#' Methods for Bayesian samples of hidden-rate and trait-pair models
#'
#' @param x,object A result of [sampleModelRates()].
#' @param vars The columns of the trace to keep: by default the rates.
#' @param probs The probabilities of the quantiles in the summary.
#' @param digits Significant digits.
#' @param ... Not used.
#' @return `as.mcmc()` an [coda::mcmc()] object (an [coda::mcmc.list()] for
#'   several chains), `as.mcmc.list()` always an [coda::mcmc.list()];
#'   `summary()` an object printing per rate the mean, standard deviation,
#'   quantiles, effective size and (several chains) the potential scale
#'   reduction factor with its upper limit.
#' @name markovBayes-methods
#' @examples
#' post <- sampleModelRates(exampleTrees[[1]], exampleTrait, rateClasses = 1,
#'                          iterations = 2000, burnIn = 500, seed = 2)
#' summary(post)
#' coda::gelman.diag(coda::as.mcmc.list(post))
NULL

#' @rdname markovBayes-methods
#' @method as.mcmc markovBayes
#' @export
as.mcmc.markovBayes <- function(x, vars = x$paramNames, ...) {
  have <- names(x$chains[[1L]])
  bad <- setdiff(vars, have)
  if (length(bad)) {
    .abort("`vars` names columns that the trace does not have (", .listSome(bad), "); ",
           "choose from ", .listSome(have, 12L))
  }
  chains <- lapply(x$chains, function(trace) {
    coda::mcmc(as.matrix(trace[, vars, drop = FALSE]), start = trace$iteration[1L],
               thin = x$thin)
  })
  if (length(chains) == 1L) chains[[1L]] else coda::mcmc.list(chains)
}

#' @rdname markovBayes-methods
#' @method as.mcmc.list markovBayes
#' @export
as.mcmc.list.markovBayes <- function(x, vars = x$paramNames, ...) {
  chains <- as.mcmc.markovBayes(x, vars = vars)
  if (coda::is.mcmc.list(chains)) chains else coda::mcmc.list(chains)
}

# Effective sizes (summed over the chains) and potential scale reduction
# factors with upper limits (several chains) of the rates.
.bayesDiagnostics <- function(x) {
  chain <- as.mcmc.list.markovBayes(x)
  chain <- .scaledChains(chain, .drawScale(as.matrix(chain)))
  ess <- vapply(x$paramNames, function(v) {
    as.numeric(coda::effectiveSize(chain[, v, drop = FALSE]))
  }, numeric(1))
  psrf <- if (length(x$chains) > 1L) {
    t(vapply(x$paramNames, function(v) .psrf(chain[, v, drop = FALSE]), numeric(2)))
  }
  list(ess = ess, psrf = psrf)
}

# The warning of sampleRates(), for these samples.
.warnBayesDiagnostics <- function(x, d = .bayesDiagnostics(x)) {
  problems <- character(0)
  if (any(!is.finite(d$ess) | d$ess < 100)) {
    low <- which(!is.finite(d$ess) | d$ess < 100)
    problems <- paste0("effective sample sizes ",
                       paste0(names(d$ess)[low], " = ", format(floor(d$ess[low])), collapse = ", "),
                       " (below 100)")
  }
  if (!is.null(d$psrf)) {
    high <- which(is.finite(d$psrf[, 1L]) & d$psrf[, 1L] > 1.05)
    if (length(high)) {
      problems <- c(problems, paste0("potential scale reduction factors ",
                                     paste0(rownames(d$psrf)[high], " = ",
                                            format(round(d$psrf[high, 1L], 3)), collapse = ", "),
                                     " (above 1.05: the chains disagree)"))
    }
  }
  if (!length(problems)) return(invisible(FALSE))
  warning("the sample may not represent the posterior: ", paste(problems, collapse = "; "),
          ". Run more iterations (e.g. iterations = ",
          format(10 * x$iterations, scientific = FALSE), ") or more chains (chains = 4)",
          call. = FALSE)
  invisible(TRUE)
}

.describeBayesModel <- function(x) {
  paste0(if (x$kind == "hidden") "hidden rates, " else "two traits, ", x$model, "; ",
         length(x$paramNames), " rates, ", length(x$states), " states")
}

.describeBayesPrior <- function(x) {
  pr <- unique(x$prior)
  text <- if (nrow(pr) == 1L) {
    sprintf("every rate ~ Gamma(%s, %s) (shape, rate)", format(pr[1L, 1L]), format(pr[1L, 2L]))
  } else "gamma, per rate (see $prior)"
  paste0(text, if (isTRUE(x$priorDefault)) "; the default: a mean of one change from the root to a tip")
}

.describeEvidence <- function(x, digits) {
  if (!is.finite(x$logEvidence)) return("not estimated")
  paste0(formatC(x$logEvidence, format = "f", digits = 3), " (bridge sampling, s.e. ",
         format(signif(x$logEvidenceSE, 2)), ")")
}

#' @rdname markovBayes-methods
#' @export
print.markovBayes <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  draws <- do.call(rbind, x$chains)
  cat("Sample of the rates of a Markov model:", .describeBayesModel(x), "\n")
  cat("Tips:", x$nTips, "\n")
  cat(sprintf("Iterations: %d per chain (burn-in %d, thinning %d), %d recorded in %d chain%s\n",
              x$iterations, x$burnIn, x$thin, nrow(draws), length(x$chains),
              if (length(x$chains) > 1L) "s" else ""))
  cat("Sampler: adaptive random-walk Metropolis in the log rates; acceptance after the burn-in",
      paste(format(round(x$acceptance, 2), nsmall = 2), collapse = ", "), "\n")
  cat("Prior:", .describeBayesPrior(x), "\n")
  cat("Root:", .rootArgument(x$root), "\n")
  if (x$relabelled) cat("Classes: draws labelled so that the slow class changes the trait less\n")
  cat("log evidence:", .describeEvidence(x, digits), "\n\n")
  cat("Posterior means:\n")
  .printSignif(colMeans(draws[, x$paramNames, drop = FALSE]), digits = digits)
  .warnBayesDiagnostics(x)
  invisible(x)
}

#' @rdname markovBayes-methods
#' @export
summary.markovBayes <- function(object, probs = c(0.025, 0.5, 0.975), ...) {
  probs <- .checkProbs(probs)
  draws <- as.matrix(do.call(rbind, object$chains)[, object$paramNames, drop = FALSE])
  quantiles <- t(apply(draws, 2L, stats::quantile, probs = probs, names = FALSE))
  if (length(probs) == 1L) quantiles <- t(quantiles)
  colnames(quantiles) <- .quantileNames(probs)
  d <- .bayesDiagnostics(object)
  table <- data.frame(mean = colMeans(draws), sd = apply(draws, 2L, stats::sd), quantiles,
                      ess = d$ess, check.names = FALSE, row.names = object$paramNames)
  if (!is.null(d$psrf)) {
    table$psrf <- d$psrf[, 1L]
    table$psrfUpper <- d$psrf[, 2L]
  }
  .warnBayesDiagnostics(object, d)
  structure(list(statistics = table, samples = nrow(draws), nChains = length(object$chains),
                 model = .describeBayesModel(object), prior = .describeBayesPrior(object),
                 evidence = .describeEvidence(object), logEvidence = object$logEvidence,
                 logEvidenceSE = object$logEvidenceSE),
            class = "summary.markovBayes")
}

#' @rdname markovBayes-methods
#' @export
print.summary.markovBayes <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  cat("Sample of the rates of a Markov model:", x$model, "\n")
  cat(x$samples, "draws in", x$nChains, if (x$nChains > 1L) "chains" else "chain", "\n")
  cat("Prior:", x$prior, "\n\n")
  .printSignif(x$statistics, digits = digits)
  cat("\n(ess: effective sample size, coda::effectiveSize, summed over the chains")
  if (x$nChains > 1L) {
    cat(";\n psrf: potential scale reduction factor, coda::gelman.diag, with its upper 95%",
        "limit psrfUpper;\n values near 1 mean that the chains agree")
  }
  cat(")\n")
  cat("log evidence:", x$evidence, "\n")
  invisible(x)
}

#' Bayes factors between models of the same data
#'
#' A table of the log evidences (log marginal likelihoods) of models fitted
#' to the same tree and traits by [sampleModelRates()], or by
#' [posteriorRates()] for the two-state chain (exact evidence, standard
#' error 0): per model the log evidence and its standard error, the log Bayes
#' factor against the best model (0 for it, negative for the others) with its
#' standard error, and the posterior probability of each model when the
#' models are equally probable beforehand. The standard errors are those of
#' the estimates, taken as independent.
#'
#' Bayes factors depend on the priors of the rates (far more than posteriors
#' do): compare models under priors on the same scale, such as the defaults.
#'
#' @param ... Results of [sampleModelRates()] or [posteriorRates()] (named,
#'   to label the rows), or one list of them.
#' @return A data frame of class `"bayesFactorTable"` with columns `model`,
#'   `logEvidence`, `se`, `logBF` (against the best), `logBFse` and
#'   `probability`.
#' @seealso [sampleModelRates()], [compareModels()] for likelihood-based
#'   comparisons.
#' @examples
#' tree <- exampleTrees[[1]]
#' er <- sampleModelRates(tree, exampleTrait, rateClasses = 2, model = "ER",
#'                        iterations = 2000, burnIn = 500, seed = 3)
#' bayesFactors(`two classes` = er, `two-state` = posteriorRates(tree, exampleTrait))
#' @export
bayesFactors <- function(...) {
  runs <- list(...)
  if (length(runs) == 1L && is.list(runs[[1L]]) &&
      !inherits(runs[[1L]], c("markovBayes", "posteriorRates"))) {
    runs <- runs[[1L]]
  }
  ok <- vapply(runs, function(r) is.list(r) && is.numeric(r$logEvidence) &&
                 length(r$logEvidence) == 1L, logical(1))
  if (!length(runs) || !all(ok)) {
    .abort("give results of sampleModelRates() or posteriorRates() to compare, e.g. ",
           "bayesFactors(oneClass = post1, twoClasses = post2)")
  }
  labels <- names(runs)
  if (is.null(labels)) labels <- rep("", length(runs))
  labels[!nzchar(labels)] <- paste("model", which(!nzchar(labels)))
  labels <- make.unique(labels, sep = " #")
  keys <- lapply(runs, `[[`, "dataKey")
  have <- which(!vapply(keys, is.null, logical(1)))
  for (i in have[-1L]) {
    if (!identical(keys[[i]], keys[[have[1L]]])) {
      .abort("the samples are not of the same data: ", labels[[i]], " and ", labels[[have[1L]]],
             " differ in the tree or the traits; Bayes factors compare models of one data set")
    }
  }
  le <- vapply(runs, function(r) r$logEvidence, numeric(1))
  if (any(!is.finite(le))) {
    .abort("every result needs a log evidence: ", labels[which(!is.finite(le))[1L]],
           " has none (run sampleModelRates() with evidence = TRUE)")
  }
  se <- vapply(runs, function(r) if (is.null(r$logEvidenceSE)) 0 else r$logEvidenceSE, numeric(1))
  best <- which.max(le)
  w <- exp(le - le[best])
  structure(data.frame(model = labels, logEvidence = le, se = se, logBF = le - le[best],
                       logBFse = ifelse(seq_along(le) == best, 0, sqrt(se^2 + se[best]^2)),
                       probability = w / sum(w), stringsAsFactors = FALSE),
            class = c("bayesFactorTable", "data.frame"))
}

#' @rdname bayesFactors
#' @param x A table of `bayesFactors()`.
#' @param digits Significant digits.
#' @export
print.bayesFactorTable <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- .checkDigits(digits)
  cat("Model comparison by marginal likelihoods (equal prior model probabilities)\n\n")
  tab <- data.frame(model = x$model,
                    logEvidence = formatC(x$logEvidence, format = "f", digits = 3),
                    se = formatC(x$se, format = "f", digits = 3),
                    logBF = formatC(x$logBF, format = "f", digits = 3),
                    logBFse = formatC(x$logBFse, format = "f", digits = 3),
                    probability = format(signif(x$probability, digits)),
                    stringsAsFactors = FALSE)
  print(tab, row.names = FALSE, right = TRUE)
  cat("\n(logBF: log Bayes factor against the best model)\n")
  invisible(x)
}
