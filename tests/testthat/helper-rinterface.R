# Fixtures for the tests of the R functions.

# Skips a test until the loaded library has the entry `name`.
# A test that needs a native entry fails, rather than skips, when the entry is
# missing from the build: a skipped test would hide a broken build.
requireEntry <- function(name) {
  if (!is.loaded(name, PACKAGE = "morvathen")) {
    stop("the native entry ", name, " is not in the built package", call. = FALSE)
  }
  invisible(TRUE)
}

# The same tree with its tips numbered in another order and its edge rows
# listed in another order (with `renumber = FALSE` only the rows move): `order` is an ape order, or "shuffled" for rows in
# random order.  Draws nothing from R's stream (the permutation comes from
# `seed` under a saved and restored stream).
renumberedTree <- function(tree, order = c("cladewise", "postorder", "shuffled"), seed = 1,
                           renumber = TRUE) {
  order <- match.arg(order)
  saved <- .Random.seed_safe()
  on.exit(restoreSeed(saved))
  set.seed(seed)
  n <- length(tree$tip.label)
  perm <- if (renumber) sample.int(n) else seq_len(n)  # old tip i becomes tip perm[i]
  edge <- tree$edge
  isTip <- edge <= n
  edge[isTip] <- perm[edge[isTip]]
  labels <- character(n)
  labels[perm] <- tree$tip.label
  out <- tree
  out$edge <- edge
  out$tip.label <- labels
  attr(out, "order") <- NULL
  if (order == "shuffled") {
    rows <- sample.int(nrow(edge))
    out$edge <- out$edge[rows, ]
    out$edge.length <- out$edge.length[rows]
  } else {
    out <- ape::reorder.phylo(out, order)
  }
  out
}

# The trait in a new random order of its elements (nothing drawn from R's stream).
shuffled <- function(x, seed = 2) {
  saved <- .Random.seed_safe()
  on.exit(restoreSeed(saved))
  set.seed(seed)
  x[sample.int(length(x))]
}

# Exact simulation of the two-state chain along a tree (exponential waiting
# times), root drawn from `root` = c(p0, p1): a named 0/1 vector of tip states.
simulateTraitR <- function(tree, rates, root = rev(rates) / sum(rates)) {
  tree <- ape::reorder.phylo(tree, "cladewise")
  n <- length(tree$tip.label)
  state <- integer(n + tree$Nnode)
  state[n + 1L] <- as.integer(stats::runif(1) >= root[1])
  for (k in seq_len(nrow(tree$edge))) {
    s <- state[tree$edge[k, 1L]]
    left <- tree$edge.length[k]
    repeat {
      wait <- stats::rexp(1, rates[s + 1L])
      if (wait >= left) break
      left <- left - wait
      s <- 1L - s
    }
    state[tree$edge[k, 2L]] <- s
  }
  stats::setNames(state[seq_len(n)], tree$tip.label)
}

# A random coalescent tree of n tips with a fixed seed (R's stream restored).
coalTree <- function(n, seed = 1, height = NULL) {
  saved <- .Random.seed_safe()
  on.exit(restoreSeed(saved))
  set.seed(seed)
  tree <- ape::rcoal(n)
  if (!is.null(height)) {
    tree$edge.length <- tree$edge.length * height / max(ape::node.depth.edgelength(tree))
  }
  tree
}

# A small tree and trait used across the files.
smallTree <- function() {
  ape::read.tree(text = "(((a:0.4,b:0.7):0.3,(c:0.2,d:0.9):0.6):0.5,(e:1.1,(f:0.3,g:0.3):0.8):0.4);")
}
smallTrait <- function() c(a = 0, b = 1, c = 1, d = NA, e = 0, f = 1, g = 1)

# Each case: list(expr = quoted call, message = regular expression).  Checks
# that every call fails with a morvathen input error whose message matches.
expectInputErrors <- function(cases, env = parent.frame()) {
  for (name in names(cases)) {
    case <- cases[[name]]
    err <- tryCatch({
      eval(case$expr, env)
      NULL
    }, error = function(e) e)
    testthat::expect(!is.null(err), sprintf("case '%s' gave no error", name))
    if (is.null(err)) next
    testthat::expect(inherits(err, "morvathenInputError"),
                     sprintf("case '%s' failed with another error: %s", name,
                             conditionMessage(err)))
    testthat::expect(grepl(case$message, conditionMessage(err)),
                     sprintf("case '%s': message \"%s\" does not match \"%s\"", name,
                             conditionMessage(err), case$message))
  }
}

# Runs `code` with the warnings whose message matches `pattern` muffled: the
# mixing diagnostics of deliberately short runs, say, in tests about prints.
muffled <- function(code, pattern = "may not represent the posterior") {
  withCallingHandlers(code, warning = function(w) {
    if (grepl(pattern, conditionMessage(w))) invokeRestart("muffleWarning")
  })
}
