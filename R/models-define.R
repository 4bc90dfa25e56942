# Markov models of k states for binary traits: a trait with hidden rate
# classes, and two traits evolving together.  A model is a small record:
# the states' names, an index matrix of the free rates (0: no change, i:
# parameter i), the parameters' names, and for every state the trait
# values it shows (so that tips become rows of weights over the states).

.classNames <- list("", c("slow", "fast"), c("slow", "medium", "fast"))

# list(states, index, paramNames, shows): `shows` a states x traits integer
# matrix of the state (0 or 1) of each observed trait in each model state.
.markovModel <- function(index, paramNames, shows, kind, label) {
  storage.mode(index) <- "integer"
  list(states = rownames(index), index = index, paramNames = paramNames, shows = shows,
       kind = kind, label = label, k = nrow(index), p = length(paramNames))
}

# The hidden-rate model of a binary trait with `levels` c(state0, state1):
# states (value, class) in the order of the classes ("0 slow", "1 slow",
# "0 fast", "1 fast"); rates within each class "ARD" (two) or "ER" (one);
# the class changes, between neighbouring classes and in the same state,
# at one shared rate ("one") or each at its own ("free").
.hiddenRatesModel <- function(levels, rateClasses, model, switching) {
  lev <- ifelse(is.na(levels), c("0", "1"), levels)
  classes <- .classNames[[rateClasses]]
  states <- if (rateClasses == 1L) lev else paste(rep(lev, rateClasses), rep(classes, each = 2L))
  k <- length(states)
  index <- matrix(0L, k, k, dimnames = list(states, states))
  at <- function(s, c) 2L * (c - 1L) + s + 1L
  names <- character(0)
  add <- function(from, to, name = NULL) {
    if (is.null(name)) {
      names[length(names) + 1L] <<- paste0(states[from], "->", states[to])
    } else if (!name %in% names) {
      names[length(names) + 1L] <<- name
    }
    index[from, to] <<- if (is.null(name)) length(names) else match(name, names)
  }
  for (c in seq_len(rateClasses)) {
    if (model == "ARD") {
      add(at(0L, c), at(1L, c))
      add(at(1L, c), at(0L, c))
    } else {
      both <- paste0(states[at(0L, c)], "<->", states[at(1L, c)])
      add(at(0L, c), at(1L, c), both)
      add(at(1L, c), at(0L, c), both)
    }
  }
  for (c in seq_len(rateClasses - 1L)) {
    for (s in 0:1) {
      for (move in list(c(c, c + 1L), c(c + 1L, c))) {
        add(at(s, move[1L]), at(s, move[2L]),
            if (switching == "one") "class switch")
      }
    }
  }
  shows <- matrix(rep(0:1, rateClasses), ncol = 1L, dimnames = list(states, "x"))
  label <- if (rateClasses == 1L) model else {
    sprintf("%s within %d rate classes, switching %s", model, rateClasses,
            if (switching == "one") "at one rate" else "free")
  }
  .markovModel(index, names, shows, "hidden", label)
}

.pairModels <- c("independent", "dependent", "x depends on y", "y depends on x")

# The model of two binary traits: states "x|y" in the order 0|0, 0|1, 1|0,
# 1|1 (each trait's value as given), one trait changing at a time.
.traitPairModel <- function(levelsX, levelsY, model) {
  lx <- ifelse(is.na(levelsX), c("0", "1"), levelsX)
  ly <- ifelse(is.na(levelsY), c("0", "1"), levelsY)
  xs <- c(0L, 0L, 1L, 1L)
  ys <- c(0L, 1L, 0L, 1L)
  states <- paste0(lx[xs + 1L], "|", ly[ys + 1L])
  index <- matrix(0L, 4L, 4L, dimnames = list(states, states))
  names <- character(0)
  for (from in 1:4) {
    for (to in 1:4) {
      changesX <- xs[from] != xs[to]
      changesY <- ys[from] != ys[to]
      if (changesX == changesY) next
      dependsX <- model %in% c("dependent", "x depends on y")
      dependsY <- model %in% c("dependent", "y depends on x")
      name <- if (changesX) {
        paste0("x: ", lx[xs[from] + 1L], "->", lx[xs[to] + 1L],
               if (dependsX) paste0(" | y = ", ly[ys[from] + 1L]))
      } else {
        paste0("y: ", ly[ys[from] + 1L], "->", ly[ys[to] + 1L],
               if (dependsY) paste0(" | x = ", lx[xs[from] + 1L]))
      }
      if (!name %in% names) names <- c(names, name)
      index[from, to] <- match(name, names)
    }
  }
  # Parameters in the order of the traits: x's rates, then y's.
  o <- order(substr(names, 1L, 1L), seq_along(names))
  index[index > 0L] <- match(index[index > 0L], o)
  names <- names[o]
  shows <- matrix(c(xs, ys), ncol = 2L, dimnames = list(states, c("x", "y")))
  .markovModel(index, names, shows, "pair", model)
}

# A user's index matrix (0 or NA: no change; positive whole numbers: the
# free rates, equal numbers sharing a rate), with dimnames the state names;
# `shows` says which trait values each state shows, read from the names by
# `readState` (a function of the state names returning the shows matrix).
.indexModel <- function(index, arg, kind, readState, defaultNames) {
  if (is.data.frame(index)) index <- as.matrix(index)
  if (!is.matrix(index) || !is.numeric(index) && !is.logical(index) ||
      nrow(index) != ncol(index) || nrow(index) < 2L || nrow(index) > 8L) {
    .abort(.q(arg), " must be one of the model names or a square index matrix of 2 to 8 ",
           "states (0 or NA: no change; 1, 2, ...: the free rates, equal numbers sharing ",
           "a rate), as phytools' fitMk() and corHMM take them")
  }
  k <- nrow(index)
  index[is.na(index)] <- 0
  diag(index) <- 0
  if (any(index < 0) || any(index != round(index))) {
    .abort(.q(arg), " must hold whole numbers 0 or more (0 or NA: no change; i: rate i)")
  }
  ids <- sort(unique(index[index > 0]))
  if (!length(ids)) .abort(.q(arg), " has no free rate: at least one entry must be positive")
  index[index > 0] <- match(index[index > 0], ids)
  storage.mode(index) <- "integer"
  rn <- rownames(index)
  cn <- colnames(index)
  if (is.null(rn) && !is.null(cn)) rn <- cn
  if (is.null(rn)) {
    if (is.null(defaultNames) || length(defaultNames) != k) {
      .abort(.q(arg), " has no state names: name its rows and columns by the states, e.g. ",
             "dimnames(", arg, ") <- list(states, states)")
    }
    rn <- defaultNames
  }
  if (!is.null(cn) && !identical(cn, rn)) {
    .abort(.q(arg), "'s row names and column names differ: both name the states in one order")
  }
  dimnames(index) <- list(rn, rn)
  shows <- readState(rn)
  names <- vapply(seq_along(ids), function(a) {
    cells <- which(index == a, arr.ind = TRUE)
    cells <- cells[order(cells[, 1L], cells[, 2L]), , drop = FALSE]
    first <- paste0(rn[cells[1L, 1L]], "->", rn[cells[1L, 2L]])
    if (nrow(cells) > 1L) paste0(first, " (+", nrow(cells) - 1L, ")") else first
  }, "")
  .markovModel(index, names, shows, kind, "index matrix")
}

# The observed state of each hidden-rate state named "value", "value class"
# or "value*" (phytools' "value_R2" too): the trait value at its start.
.readHiddenStates <- function(levels, arg) {
  function(states) {
    lev <- as.character(levels)
    hit <- vapply(states, function(s) {
      ok <- which(!is.na(lev) & (s == lev | startsWith(s, paste0(lev, " ")) |
                                   startsWith(s, paste0(lev, "*")) | startsWith(s, paste0(lev, "_"))))
      if (length(ok) == 1L) ok - 1L else NA_integer_
    }, integer(1))
    if (anyNA(hit)) {
      .abort(.q(arg), "'s states ", .listSome(states[is.na(hit)]), " do not start with one ",
             "value of the trait (", .listSome(lev[!is.na(lev)]), "): name each state by the ",
             "value it shows, then the class, e.g. \"", lev[1L], " slow\"")
    }
    matrix(hit, ncol = 1L, dimnames = list(states, "x"))
  }
}

# The observed states of each state "xvalue|yvalue" of a model of two traits.
.readPairStates <- function(levelsX, levelsY, arg) {
  function(states) {
    parts <- strsplit(states, "|", fixed = TRUE)
    xs <- vapply(parts, function(p) match(p[1L], levelsX) - 1L, integer(1))
    ys <- vapply(parts, function(p) if (length(p) == 2L) match(p[2L], levelsY) - 1L else NA_integer_,
                 integer(1))
    bad <- is.na(xs) | is.na(ys)
    if (any(bad)) {
      .abort(.q(arg), "'s states ", .listSome(states[bad]), " are not \"x|y\" pairs of the ",
             "traits' values (x: ", .listSome(levelsX[!is.na(levelsX)]), "; y: ",
             .listSome(levelsY[!is.na(levelsY)]), ")")
    }
    matrix(c(xs, ys), ncol = 2L, dimnames = list(states, c("x", "y")))
  }
}

# Tips x k rows of weights over the model's states: each state weighted by
# the weights of the trait values it shows (a tip of unknown value allows
# every state showing either value).
.modelTipRows <- function(model, traitWeights) {
  rows <- matrix(1, nrow(traitWeights[[1L]]), model$k, dimnames = list(NULL, model$states))
  for (t in seq_along(traitWeights)) {
    rows <- rows * traitWeights[[t]][, model$shows[, t] + 1L, drop = FALSE]
  }
  rows
}

# Root weights over the k states: "equal", "stationary", "fitzjohn", k
# weights (by position or named by the states), or for a model of one trait
# two weights over its values, spread evenly over each value's classes.
.modelRootSpec <- function(root, model, levels = NULL, arg = "root") {
  if (is.character(root)) {
    if (length(root) != 1L || is.na(root) || is.na(pmatch(root, .rootChoices))) {
      .abort(.q(arg), " must be \"equal\", \"stationary\", \"fitzjohn\" or ", model$k,
             " weights over the states (", .listSome(model$states, 8L), ")")
    }
    return(.rootChoices[pmatch(root, .rootChoices)])
  }
  if (!is.numeric(root) || anyNA(root) || any(!is.finite(root)) || any(root < 0) ||
      sum(root) <= 0) {
    .abort(.q(arg), " must be a root choice or finite weights, 0 or more and not all 0")
  }
  if (length(root) == 2L && model$k > 2L && ncol(model$shows) == 1L) {
    if (!is.null(names(root))) root <- .rootByName(root, levels, arg)
    byValue <- as.numeric(root) / sum(root)
    perState <- byValue[model$shows[, 1L] + 1L] / tabulate(model$shows[, 1L] + 1L, 2L)[model$shows[, 1L] + 1L]
    return(stats::setNames(perState, model$states))
  }
  if (length(root) != model$k) {
    .abort(.q(arg), " has ", length(root), " weights but the model has ", model$k,
           " states (", .listSome(model$states, 8L), ")")
  }
  if (!is.null(names(root))) {
    if (!setequal(names(root), model$states)) {
      .abort(.q(arg), " has names (", .listSome(names(root), 8L), ") that are not the model's ",
             "states (", .listSome(model$states, 8L), ")")
    }
    root <- root[model$states]
  }
  stats::setNames(as.numeric(root) / sum(root), model$states)
}

# The root weights at these rates and root conditional likelihoods.
.modelRootWeights <- function(rootChoice, Q, top) {
  k <- nrow(Q)
  if (is.numeric(rootChoice)) return(as.numeric(rootChoice))
  switch(rootChoice, equal = rep(1 / k, k), stationary = .stationaryOf(Q),
         fitzjohn = if (all(is.finite(top)) && sum(top) > 0) top / sum(top) else rep(1 / k, k))
}

# The transition matrices of every branch, k x k x branches: from the
# eigendecomposition of Q when its eigenvectors are well conditioned, else
# the scaled Pade exponential branch by branch.
.branchTransitions <- function(Q, lengths) {
  k <- nrow(Q)
  m <- length(lengths)
  out <- array(0, c(k, k, m))
  e <- eigen(Q)
  V <- e$vectors
  ok <- all(is.finite(V)) && rcond(V) > 1e-8
  if (ok) {
    Vinv <- solve(V)
    for (b in seq_len(m)) {
      P <- V %*% (exp(e$values * lengths[b]) * Vinv)
      out[, , b] <- if (is.complex(P)) Re(P) else P
    }
    out[out < 0] <- 0
  } else {
    for (b in seq_len(m)) out[, , b] <- .expmPade(Q * lengths[b])
  }
  out
}

# The log-likelihood of the tip rows on a tree in the paired layout (sibling
# rows in post-order, the root's pair last) and the root's conditional
# likelihoods (scaled): list(logLik, top).
.pairedPrune <- function(edge, lengths, tipRows, Q, rootChoice) {
  n <- nrow(tipRows)
  k <- ncol(tipRows)
  m <- nrow(edge)
  P <- .branchTransitions(Q, lengths)
  partial <- matrix(0, max(edge), k)
  partial[seq_len(n), ] <- tipRows
  logScale <- 0
  for (r in seq.int(1L, m, by = 2L)) {
    v <- drop(P[, , r] %*% partial[edge[r, 2L], ]) * drop(P[, , r + 1L] %*% partial[edge[r + 1L, 2L], ])
    s <- max(v)
    if (!(s > 0)) return(list(logLik = -Inf, top = rep(NA_real_, k)))
    partial[edge[r, 1L], ] <- v / s
    logScale <- logScale + log(s)
  }
  top <- partial[edge[m, 1L], ]
  w <- .modelRootWeights(rootChoice, Q, top)
  list(logLik = log(sum(w * top)) + logScale, top = top)
}

# The log-likelihood of the tip rows on a tree in the paired layout as a
# function of the rates, f(params, gradient = FALSE), the gradient (when
# asked) and the root's conditional likelihoods as attributes: by the
# compiled passes of the model interface where the package has them, else by
# pruning in R with central differences for the gradient.
.modelEvaluator <- function(layout, tipRows, model, rootChoice) {
  edge <- layout$edge
  lengths <- layout$lengths
  index <- unclass(model$index)
  storage.mode(tipRows) <- "double"
  if (exists(".callModelPasses", mode = "function")) {
    kind <- if (is.numeric(rootChoice)) 0L else match(rootChoice, .rootChoices) - 1L
    weights <- if (is.numeric(rootChoice)) as.numeric(rootChoice) else rep(1 / model$k, model$k)
    rows <- unname(tipRows)
    return(structure(function(params, gradient = FALSE) {
      v <- .callModelPasses(edge, lengths, rows, index, as.numeric(params), kind, weights,
                            if (gradient) 1L else 0L)
      out <- v$logLik
      if (gradient) attr(out, "gradient") <- v$gradient
      attr(out, "rootConditional") <- v$rootConditional
      out
    }, exactGradient = TRUE))
  }
  value <- function(params) {
    Q <- .qFromIndex(index, params)
    pruned <- .pairedPrune(edge, lengths, tipRows, Q, rootChoice)
    structure(pruned$logLik, rootConditional = pruned$top)
  }
  function(params, gradient = FALSE) {
    params <- as.numeric(params)
    v <- value(params)
    if (gradient) {
      # Central differences in each positive rate, relative steps.
      g <- numeric(length(params))
      for (a in which(params > 0)) {
        h <- params[a] * 1e-6
        up <- replace(params, a, params[a] + h)
        down <- replace(params, a, params[a] - h)
        g[a] <- (as.numeric(value(up)) - as.numeric(value(down))) / (2 * h)
      }
      attr(v, "gradient") <- g
    }
    v
  }
}
