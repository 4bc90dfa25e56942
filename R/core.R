# The calls into the compiled core, one wrapper per entry: no other file of R/
# calls .Call.  Every argument is already in the core's layout (see
# .coreTree(), .coreTreeSample(), .coreTrait()); nothing here checks or
# converts.

# The entries that take the tip states (0, 1, -1) take tip weights in their
# place, an nTips x 2 matrix (tips x 2 x trees for a stacked sample): the tip
# rows of the partial likelihoods, see .coreTrait().  A wrapper passes
# `weights` when they are given.

.callLogLik <- function(edge, states, lengths, rates, rootDistribution, weights = NULL) {
  .Call("morvathen_twoStatePhyloLogLikelihood", edge, if (is.null(weights)) states else weights,
        lengths, rates[[1L]], rates[[2L]], rootDistribution, PACKAGE = "morvathen")
}

# One stochastic mapping on one tree in the core layout (the sampler's
# mapping entry; with `weights`, its twin of uncertain tips).
.callMapping <- function(edge, states, lengths, rates, rootDistribution, weights = NULL) {
  .Call(if (is.null(weights)) "morvathen_twoStateSufficientStatistics" else
          "morvathen_twoStateSufficientStatisticsWeighted", edge,
        if (is.null(weights)) states else weights, lengths, rates[[1L]], rates[[2L]],
        rootDistribution, PACKAGE = "morvathen")
}

.callGibbs <- function(data, start, iterations, burnIn, thin) {
  # Uncertain tips: the sampler's twin takes their weights (tips x 2 x trees);
  # the sampler of tip states keeps its arguments as they have always been.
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
  # Uncertain tips: their weights (tips x 2 x trees) in place of the states.
  weighted <- !is.null(layout$tipWeightArray)
  .Call("morvathen_twoStateLogLikGrid", layout$edgeArray, layout$edgeArrayDims,
        layout$branchLengthMatrix,
        if (weighted) layout$tipWeightArray else layout$tipStateMatrix, as.numeric(rate0to1),
        as.numeric(rate1to0), layout$rootWeights, layout$rootRule,
        if (is.null(layout$threads)) 1L else layout$threads, PACKAGE = "morvathen")
}

# The mixed kernel with the tree in the chain's state and the root weights of
# `data$rootRule` (0 the weights data$rootDistribution, 1 stationary, 2 the
# root's conditional likelihoods, at the rates of the state): `iterations`
# iterations from the log rates `logRates` and the tree `tree` (0: none yet),
# the target weighting tree j by exp(data$treeLogWeights[j]).  Returns the
# list(trace = iterations x 9, tuning, moves = 3 x 2 proposals and
# acceptances after the adaptation) and treeMoves, rootMoves (proposals, acceptances),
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

# nsim stochastic mappings under the chain of `index` (k x k integer) at
# `rates` on one tree in the sibling-pair layout, tipRows nTips x k in its tip
# order, rootWeights k: list(jumps (nsim x k^2 integer, column from + k (to -
# 1)), times (nsim x k), maps and mappedEdge per mapping in the user's edge
# order, NULL when layoutRowOfUser (the layout row of each user row) is NULL).
.callModelMappings <- function(edge, lengths, tipRows, index, rates, rootWeights, nsim,
                               layoutRowOfUser, stateNames) {
  .Call("morvathen_modelMappings", edge, lengths, tipRows, index, as.numeric(rates),
        as.numeric(rootWeights), as.integer(nsim), layoutRowOfUser, stateNames,
        PACKAGE = "morvathen")
}

# The count generating function at many rate draws of one tree: rateTable
# rates x draws, weightTable k x draws, zList one complex vector per draw;
# list(value, logScale), each one element per draw; the draws spread over
# `threads`.
.callModelCountGeneratingDraws <- function(edge, lengths, tipRows, index, rateTable, marked,
                                           counted, weightTable, zList, threads) {
  .Call("morvathen_modelCountGeneratingDraws", edge, lengths, tipRows, index, rateTable,
        marked, counted, weightTable, zList, as.integer(threads), PACKAGE = "morvathen")
}

# The same mappings with their histories as finished simmap trees: prototype
# = list(tree, place of maps, place of mapped.edge, dimnames of mapped.edge);
# list(jumps, times, trees).
.callModelSimmaps <- function(edge, lengths, tipRows, index, rates, rootWeights, nsim,
                              layoutRowOfUser, stateNames, prototype) {
  .Call("morvathen_modelSimmaps", edge, lengths, tipRows, index, as.numeric(rates),
        as.numeric(rootWeights), as.integer(nsim), layoutRowOfUser, stateNames, prototype,
        PACKAGE = "morvathen")
}

# The generating function of the number of the changes marked in `marked`
# (k x k integer) under the chain of `index` at `rates`, at the complex points
# z, on the counted branches (integer flags in layout order, NULL every
# branch): list(value, logScale, top).
.callModelCountGenerating <- function(edge, lengths, tipRows, index, rates, marked, counted,
                                      rootWeights, z) {
  .Call("morvathen_modelCountGenerating", edge, lengths, tipRows, index, as.numeric(rates),
        marked, counted, as.numeric(rootWeights), as.complex(z), PACKAGE = "morvathen")
}

# The state probabilities at `points` points along every branch of the
# layout under the model of `index` (NULL: the two-state chain): a matrix of
# (rows x points) rows, columns time and the k states.
.callModelBranchPoints <- function(edge, lengths, tipRows, index, rates, rootKind, rootWeights,
                                   points) {
  .Call("morvathen_modelBranchPoints", edge, lengths, tipRows, index, as.numeric(rates),
        as.integer(rootKind), as.numeric(rootWeights), as.integer(points), PACKAGE = "morvathen")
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

# The marginal states of the nodes on one tree in the core layout (tips: the
# states, or `weights` the tip weights of uncertain tips).
.callAncestral <- function(edge, states, lengths, rates, rootDistribution, weights = NULL) {
  .Call("morvathen_twoStateAncestral", edge, if (is.null(weights)) states else weights, lengths,
        rates[[1L]], rates[[2L]], rootDistribution, PACKAGE = "morvathen")
}

# The probabilities of the states at `points` points along every branch of
# one tree; `tips` the states or the tip weights.
.callBranchProbabilities <- function(edge, tips, lengths, rates, rootDistribution, points) {
  .Call("morvathen_twoStateBranchProbabilities", edge, tips, lengths, rates[[1L]], rates[[2L]],
        rootDistribution, points, PACKAGE = "morvathen")
}

# The compiled fits of the trees of `data` (the edge array, lengths and tip
# data of .likelihoodData()), `labels` naming them in messages.
.fitTreesCall <- function(data, base, paramOf, code, starts, labels, maxit, threads) {
  .Call("morvathen_fitTreeSample", data$edgeArray, data$lengths, data$tipData,
        as.numeric(base), as.integer(paramOf), code$kind, as.numeric(code$weights),
        matrix(as.numeric(starts), 2L), as.integer(labels), as.integer(maxit),
        as.integer(threads), PACKAGE = "morvathen")
}

# The log-likelihood function's entry.  what: bits 1 gradient, 2 root
# likelihoods, 4 check the layout, 8 one tree, 16 the parsimony score.
.callLogLikFunction <- function(data, rates, code, what, threads = NULL) {
  .Call("morvathen_twoStateLogLikFunction", data$edgeArray, data$lengths, data$tipData,
        as.numeric(rates), code$kind, code$weights, as.integer(what), threads,
        PACKAGE = "morvathen")
}

# The same entry for repeated calls on a layout checked once: a function of
# the rates (a plain double pair) and `what`, the entry's address looked up
# here once rather than by name at every call.
.logLikEvaluator <- function(edgeArray, lengths, tips, code, threads) {
  entry <- getNativeSymbolInfo("morvathen_twoStateLogLikFunction", PACKAGE = "morvathen")$address
  kind <- code$kind
  weights <- code$weights
  function(rates, what) .Call(entry, edgeArray, lengths, tips, rates, kind, weights, what, threads)
}

# The log-likelihood of a tree or tree sample straight from the phylo
# objects and the trait's codes, NULL where the fast path does not apply.
.callSampleLogLikFast <- function(tree, common, nms, codes, rates, rootDistribution, threads) {
  .Call("morvathen_sampleLogLikFast", tree, common, nms, codes, as.numeric(rates[[1L]]),
        as.numeric(rates[[2L]]), as.numeric(rootDistribution), threads, PACKAGE = "morvathen")
}

# The coding of plain ASCII strings (NULL for other strings, and for values
# among the codes of an unknown state, .unknownCodes).
.callStringStateCodes <- function(values) {
  .Call("morvathen_stringStateCodes", values, .unknownCodes, PACKAGE = "morvathen")
}

# `nsim` mappings over the trees of `data`.
.callMappingRun <- function(data, nsim, labels = NULL) {
  .Call("morvathen_twoStateMappingRun", data$edgeArray, data$edgeArrayDims,
        data$branchLengthMatrix, data$tipStateMatrix, data$rates[[1L]], data$rates[[2L]],
        data$rootDistribution, as.integer(nsim), isTRUE(data$pickTree), data$coreRowOfUser,
        if (is.null(labels)) c("0", "1") else as.character(labels), PACKAGE = "morvathen")
}

# Tip labels: whether all are plain ASCII, and the positions of `nms` among
# `labels` (NULL when they do not match one to one).
.callAllAscii <- function(labels) {
  .Call("morvathen_allAscii", labels, PACKAGE = "morvathen")
}

.callMatchLabels <- function(labels, nms, ascii) {
  .Call("morvathen_matchLabels", labels, nms, ascii, PACKAGE = "morvathen")
}

# The rows of an edge matrix in one of the core's layouts (NULL when the
# edge matrix is not a rooted binary tree numbered as ape numbers it).
.callTreeLayout <- function(edge, nTips, nNode, order) {
  .Call("morvathen_treeLayout", edge, nTips, nNode, order, PACKAGE = "morvathen")
}

.hardwareThreads <- function() {
  .Call("morvathen_hardwareThreads", PACKAGE = "morvathen")
}

.callSetThreadSpin <- function(on) {
  .Call("morvathen_setThreadSpin", on, PACKAGE = "morvathen")
}

# One native call over the cells, in this session: the log-likelihoods (a
# numeric vector), the ancestral states or the count distributions (lists,
# one element per cell; for the counts `extra` = list(mode, countZeroToOne,
# counted = NULL or per tree NULL or flags, maxCount (NA: chosen), chooseOnly,
# tailTarget, progress = NULL or function(fraction of cells done)); for their
# Chernoff bounds at one theta (`countBound`, a numeric vector) `extra` =
# list(mode, countZeroToOne, counted, theta, tailTarget)).
.cellCall <- function(kind, data, cells, threads, extra = NULL) {
  switch(kind,
    logLik = .Call("morvathen_sampleLogLikelihood", data$edgeArray, data$branchLengthMatrix,
                   data$tipStateMatrix, cells$tree, cells$label, cells$rate0to1,
                   cells$rate1to0, cells$root, threads, PACKAGE = "morvathen"),
    branchProbs = .Call("morvathen_sampleBranchProbabilities", data$edgeArray,
                        data$branchLengthMatrix, data$tipStateMatrix, cells$tree, cells$label,
                        cells$rate0to1, cells$rate1to0, cells$root, as.integer(extra$points),
                        threads, PACKAGE = "morvathen"),
    ancestral = .Call("morvathen_sampleAncestral", data$edgeArray, data$branchLengthMatrix,
                      data$tipStateMatrix, cells$tree, cells$label, cells$rate0to1,
                      cells$rate1to0, cells$root, threads, PACKAGE = "morvathen"),
    counts = .Call("morvathen_sampleCountDistribution", data$edgeArray,
                   data$branchLengthMatrix, data$tipStateMatrix, cells$tree, cells$label,
                   cells$rate0to1, cells$rate1to0, cells$root, extra$mode,
                   as.integer(extra$countZeroToOne), extra$counted, as.integer(extra$maxCount),
                   as.integer(isTRUE(extra$chooseOnly)),
                   if (is.null(extra$tailTarget)) 1e-8 else extra$tailTarget, threads,
                   extra$progress, PACKAGE = "morvathen"),
    countBound = .Call("morvathen_sampleCountBound", data$edgeArray, data$branchLengthMatrix,
                       data$tipStateMatrix, cells$tree, cells$label, cells$rate0to1,
                       cells$rate1to0, cells$root, extra$mode, as.integer(extra$countZeroToOne),
                       extra$counted, as.double(extra$theta),
                       if (is.null(extra$tailTarget)) 1e-8 else extra$tailTarget, threads,
                       PACKAGE = "morvathen"),
    stop("internal error: unknown kind of cell ", kind, call. = FALSE))
}
