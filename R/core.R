# The calls into the compiled core, one wrapper per entry.  Every argument is
# already in the core's layout (see .coreTree(), .coreTreeSample(),
# .coreTrait()); nothing here checks or converts.

# The entries that take the tip states (0, 1, -1) have a twin taking tip
# weights instead, an nTips x 2 matrix (the tip rows of the partial
# likelihoods, see .coreTrait()); a wrapper calls the twin when `weights` is
# given.

.callLogLik <- function(edge, states, lengths, rates, rootDistribution, weights = NULL) {
  if (!is.null(weights)) {
    return(.Call("morvathen_twoStateLogLikelihoodWeighted", edge, weights, lengths, rates[[1L]],
                 rates[[2L]], rootDistribution, PACKAGE = "morvathen"))
  }
  .Call("morvathen_twoStatePhyloLogLikelihood", edge, states, lengths, rates[[1L]], rates[[2L]],
        rootDistribution, PACKAGE = "morvathen")
}

.callMapping <- function(edge, states, lengths, rates, rootDistribution, weights = NULL) {
  if (!is.null(weights)) {
    return(.Call("morvathen_twoStateSufficientStatisticsWeighted", edge, weights, lengths,
                 rates[[1L]], rates[[2L]], rootDistribution, PACKAGE = "morvathen"))
  }
  .Call("morvathen_twoStateSufficientStatistics", edge, states, lengths, rates[[1L]],
        rates[[2L]], rootDistribution, PACKAGE = "morvathen")
}

.callGibbs <- function(data, start, iterations, burnIn, thin) {
  # Uncertain tips: the twin entry takes their weights (tips x 2 x trees).
  weighted <- !is.null(data$tipWeightArray)
  .Call(if (weighted) "morvathen_twoStatePhyloGibbsSamplerWeighted" else
          "morvathen_twoStatePhyloGibbsSampler", data$edgeArray, data$edgeArrayDims,
        data$branchLengthMatrix, data$rootDistribution,
        if (weighted) data$tipWeightArray else data$tipStateMatrix,
        start[[1L]], start[[2L]], data$prior[[1L]], data$prior[[2L]], data$prior[[3L]],
        data$prior[[4L]], as.integer(iterations), as.integer(burnIn), as.integer(thin),
        PACKAGE = "morvathen")
}

# The count distribution on chosen branches (`counted`: one logical per core
# row, or NULL for all), maxCount NA to choose it; `progress` NULL or a
# function of the fraction done.
.callCountDistribution <- function(edge, lengths, tips, rates, rootProb0, mode, countZeroToOne,
                                   counted, maxCount, chooseOnly = FALSE, progress = NULL,
                                   tailTarget = 1e-8, threads = 1L) {
  if (threads > 1L) {
    return(.Call("morvathen_countDistributionThreads", edge, lengths, tips, rates[[1L]],
                 rates[[2L]], rootProb0, mode, as.integer(countZeroToOne), counted,
                 as.integer(maxCount), as.integer(chooseOnly), tailTarget, progress,
                 as.integer(threads), PACKAGE = "morvathen"))
  }
  .Call("morvathen_countDistribution", edge, lengths, tips, rates[[1L]], rates[[2L]], rootProb0,
        mode, as.integer(countZeroToOne), counted, as.integer(maxCount), as.integer(chooseOnly),
        tailTarget, progress, PACKAGE = "morvathen")
}

# Log-likelihoods of the tip states at the rate pairs (rate0to1[i],
# rate1to0[i]) on every tree of a stacked sample: a pairs x trees matrix, on
# layout$threads threads (1 when not given).
.callLogLikGrid <- function(layout, rate0to1, rate1to0) {
  # Uncertain tips: the twin entry takes their weights (tips x 2 x trees).
  weighted <- !is.null(layout$tipWeightArray)
  .Call(if (weighted) "morvathen_twoStateLogLikGridWeighted" else "morvathen_twoStateLogLikGrid",
        layout$edgeArray, layout$edgeArrayDims, layout$branchLengthMatrix,
        if (weighted) layout$tipWeightArray else layout$tipStateMatrix, as.numeric(rate0to1),
        as.numeric(rate1to0), layout$rootWeights, layout$rootRule,
        if (is.null(layout$threads)) 1L else layout$threads, PACKAGE = "morvathen")
}

# `iterations` iterations of the mixed kernel from `rates`, the first
# `adapt` of them tuning the step sizes and choosing the rounds of moves per
# iteration: list(trace = iterations x 9, tuning, moves = 3 x 2 proposals and
# acceptances after the adaptation).
.callMixed <- function(data, rates, iterations, adapt, tuning) {
  # Uncertain tips: the twin entry takes their weights (tips x 2 x trees).
  weighted <- !is.null(data$tipWeightArray)
  .Call(if (weighted) "morvathen_twoStateMixedSamplerWeighted" else
          "morvathen_twoStateMixedSampler", data$edgeArray, data$edgeArrayDims,
        data$branchLengthMatrix, data$rootDistribution,
        if (weighted) data$tipWeightArray else data$tipStateMatrix,
        as.numeric(rates), as.numeric(data$prior), as.integer(iterations), as.integer(adapt),
        as.numeric(tuning), data$proposal$breaks0, data$proposal$breaks1,
        data$proposal$probs, as.integer(data$moves), PACKAGE = "morvathen")
}

# The mixed kernel with the tree in the chain's state and the root weights of
# `data$rootRule` (0 the weights data$rootDistribution, 1 stationary, 2 the
# root's conditional likelihoods, at the rates of the state): `iterations`
# iterations from the log rates `logRates` and the tree `tree` (0: none yet),
# the target weighting tree j by exp(data$treeLogWeights[j]).  Returns the
# list of .callMixed() and treeMoves, rootMoves (proposals, acceptances),
# logRates and tree (the state at the end).
.callMixedChain <- function(data, logRates, tree, iterations, adapt, tuning) {
  .Call("morvathen_twoStateMixedChain", data$edgeArray, data$edgeArrayDims,
        data$branchLengthMatrix, data$rootDistribution, data$tipStateMatrix,
        data$tipWeightArray, as.numeric(logRates), as.numeric(data$prior),
        as.integer(iterations), as.integer(adapt), as.numeric(tuning), data$proposal$breaks0,
        data$proposal$breaks1, data$proposal$probs, as.integer(data$moves),
        as.integer(data$rootRule), as.numeric(data$treeLogWeights), as.integer(tree),
        PACKAGE = "morvathen")
}

# The passes of the model interface on one tree in the paired layout: tipRows
# tips x k, index a k x k integer matrix (NULL: the two-state chain in closed
# form), root kind 0 given weights, 1 stationary, 2 conditional likelihoods;
# what: bits 1 gradient, 2 node states.
.callModelPasses <- function(edge, lengths, tipRows, index, rates, rootKind, rootWeights, what) {
  .Call("morvathen_modelPasses", edge, lengths, tipRows, index, as.numeric(rates),
        as.integer(rootKind), as.numeric(rootWeights), as.integer(what), PACKAGE = "morvathen")
}

# One branch's transition matrix, its derivatives in the free rates and the
# stationary distribution of the model of `index` (NULL: the two-state chain).
.callModelTransition <- function(index, rates, t) {
  .Call("morvathen_modelTransition", index, as.numeric(rates), as.numeric(t),
        PACKAGE = "morvathen")
}

# Maximum-likelihood searches of the chain of `index` from the rows of
# `starts` (log rates of the rates numbered `free`, the others held at 0),
# spread over `threads`; and the Hessian of the log-likelihood in the free
# log rates at `rates`.  The tree, tips and root as .callModelPasses() takes
# them.
.callModelFit <- function(edge, lengths, tipRows, index, rootKind, rootWeights, free, starts,
                          bounds, maxit, threads) {
  .Call("morvathen_modelFit", edge, lengths, tipRows, index, as.integer(rootKind),
        as.numeric(rootWeights), as.integer(free), starts, as.numeric(bounds),
        as.integer(maxit), as.integer(threads), PACKAGE = "morvathen")
}

.callModelLogRateHessian <- function(edge, lengths, tipRows, index, rootKind, rootWeights, rates,
                                     free, h, threads) {
  .Call("morvathen_modelLogRateHessian", edge, lengths, tipRows, index, as.integer(rootKind),
        as.numeric(rootWeights), as.numeric(rates), as.integer(free), as.numeric(h),
        as.integer(threads), PACKAGE = "morvathen")
}
