# Fuzz cases for the exported R functions (the native entries have their own
# harness, harness.R).  Every case is a valid call of one exported function
# on a small tree with one or two arguments replaced by an input that users
# get wrong in practice: trees read or built by hand (root edges, branch
# lengths as text, polytomies, spaces in labels), traits as they come out of
# spreadsheets ("?" and "-" for unknown states, three states, names that
# miss the tips), rates, roots and run lengths of the wrong kind, and
# degenerate but legal data (no known tip, one state only, zero lengths).
#
# A case passes when the call either returns a valid result or stops with a
# classed input error of the package ("morvathenInputError", whose message
# names an argument or the data) or with a refusal of the numerical core that
# says what is wrong; any other error (R's own "subscript out of
# bounds", a native error the R layer should have caught) or a warning with a
# call attached (R's internal warnings, e.g. "NAs introduced by coercion")
# fails it.
#
#   Rscript tools/fuzz/rinputs.R [--cases N] [--seed S] [--lib DIR]
# (also sourced by tests/testthat/test-fuzz-r.R, which runs a short form).

rFuzzFixture <- function() {
  tree <- ape::read.tree(text = paste0("(((Alpha_one:0.4,Beta_two:0.7):0.3,(Gamma_three:0.2,",
                                       "Delta_four:0.9):0.6):0.5,(Eps_five:1.1,(Zeta_six:0.3,",
                                       "Eta_seven:0.3):0.8):0.4);"))
  x <- stats::setNames(c("pair", "group", "group", NA, "pair", "group", "pair"), tree$tip.label)
  list(tree = tree, x = x, rates = c(0.5, 0.8))
}

# Replacement values by argument.  Each is a function of the fixture, so that
# variants can be built from the valid value.
rFuzzInputs <- function() {
  relabel <- function(tree, f) {
    tree$tip.label <- f(tree$tip.label)
    tree
  }
  set <- function(tree, field, value) {
    tree[field] <- list(value)
    tree
  }
  lengths <- function(tree, f) set(tree, "edge.length", f(tree$edge.length))
  recode <- function(x, i, value) {
    x[i] <- value
    x
  }
  list(
    tree = list(
      rootEdgeZero = function(f) set(f$tree, "root.edge", 0),
      rootEdge = function(f) set(f$tree, "root.edge", 0.3),
      rootEdgeText = function(f) set(f$tree, "root.edge", "0"),
      textLengths = function(f) lengths(f$tree, as.character),
      factorLengths = function(f) lengths(f$tree, factor),
      noLengths = function(f) set(f$tree, "edge.length", NULL),
      naLength = function(f) lengths(f$tree, function(l) replace(l, 3, NA)),
      negativeLength = function(f) lengths(f$tree, function(l) replace(l, 2, -1)),
      infiniteLength = function(f) lengths(f$tree, function(l) replace(l, 1, Inf)),
      hugeLengths = function(f) lengths(f$tree, function(l) l * 1e300),
      tinyLengths = function(f) lengths(f$tree, function(l) l * 1e-300),
      zeroLengths = function(f) lengths(f$tree, function(l) l * 0),
      shortLengthVector = function(f) lengths(f$tree, function(l) l[-1]),
      spacedLabels = function(f) relabel(f$tree, function(s) gsub("_", " ", s)),
      duplicatedLabels = function(f) relabel(f$tree, function(s) replace(s, 2, s[1])),
      naLabel = function(f) relabel(f$tree, function(s) replace(s, 3, NA)),
      polytomy = function(f) ape::di2multi(lengths(f$tree, function(l) replace(l, 5, 0))),
      unrooted = function(f) ape::unroot(f$tree),
      multiPhylo = function(f) c(f$tree, f$tree),
      notATree = function(f) unclass(f$tree),
      null = function(f) NULL,
      text = function(f) ape::write.tree(f$tree)
    ),
    x = list(
      spacedNames = function(f) stats::setNames(f$x, gsub("_", " ", names(f$x))),
      paddedNames = function(f) stats::setNames(f$x, paste0(names(f$x), " ")),
      upperNames = function(f) stats::setNames(f$x, toupper(names(f$x))),
      questionMark = function(f) recode(f$x, 4, "?"),
      dash = function(f) recode(f$x, c(1, 4), "-"),
      dashFactor = function(f) factor(recode(f$x, 4, "-")),
      emptyString = function(f) recode(f$x, 4, ""),
      threeStates = function(f) recode(f$x, 1, "solo"),
      allUnknown = function(f) recode(f$x, seq_along(f$x), NA),
      oneState = function(f) recode(f$x, seq_along(f$x), "pair"),
      oneStateAndUnknown = function(f) recode(recode(f$x, seq_along(f$x), "pair"), 2, NA),
      minusOne = function(f) stats::setNames(c(0, 1, 1, -1, 0, 1, 0), names(f$x)),
      logical = function(f) f$x == "pair",
      unnamed = function(f) unname(f$x),
      missingTip = function(f) f$x[-1],
      extraName = function(f) c(f$x, Other_tip = "pair"),
      duplicatedName = function(f) c(f$x, f$x[1]),
      dataFrame = function(f) data.frame(mode = unname(f$x), row.names = names(f$x)),
      dataFrameTwo = function(f) data.frame(a = unname(f$x), b = 1, row.names = names(f$x)),
      matrixTwo = function(f) cbind(f$x, f$x),
      list = function(f) as.list(f$x),
      complex = function(f) stats::setNames(complex(7), names(f$x)),
      empty = function(f) character(0),
      null = function(f) NULL
    ),
    rates = list(
      zeroOne = function(f) c(0, 1),
      bothZero = function(f) c(0, 0),
      negative = function(f) c(-1, 1),
      na = function(f) c(NA, 1),
      nan = function(f) c(NaN, 1),
      infinite = function(f) c(Inf, 1),
      huge = function(f) c(1e300, 1e300),
      tooFastToMap = function(f) c(2e6, 1),
      tiny = function(f) c(1e-300, 1e-300),
      one = function(f) 1,
      three = function(f) c(1, 2, 3),
      text = function(f) c("1", "2"),
      partlyNamed = function(f) c(rate1to0 = 0.8, 0.5),
      oneRateName = function(f) c(rate1to0 = 0.8, other = 0.5),
      reversedNames = function(f) c(rate1to0 = 0.8, rate0to1 = 0.5),
      list = function(f) list(0.5, 0.8),
      null = function(f) NULL
    ),
    root = list(
      namedByValue = function(f) c(pair = 0.9, group = 0.1),
      otherNames = function(f) c(pair = 1, solo = 0),
      stateNumbers = function(f) c(`0` = 1, `1` = 0),
      partlyNamed = function(f) c(pair = 1, 0),
      sameNameTwice = function(f) c(pair = 1, pair = 0),
      oneWeightZero = function(f) c(1, 0),
      both0 = function(f) c(0, 0),
      negative = function(f) c(-1, 2),
      three = function(f) c(0.2, 0.3, 0.5),
      unknownWord = function(f) "flat",
      conditional = function(f) "fitzjohn",
      abbreviated = function(f) "stat",
      na = function(f) NA,
      null = function(f) NULL
    ),
    model = list(
      unknown = function(f) "SYM",
      lowerCase = function(f) "er",
      two = function(f) c("ER", "ARD"),
      na = function(f) NA_character_,
      number = function(f) 1
    ),
    fixed = list(
      irreversible = function(f) c(rate1to0 = 0),
      heldPositive = function(f) c(rate0to1 = 0.3),
      both = function(f) c(rate0to1 = 0.3, rate1to0 = 0.6),
      bothZero = function(f) c(rate0to1 = 0, rate1to0 = 0),
      unnamed = function(f) 0,
      otherName = function(f) c(q10 = 0),
      negative = function(f) c(rate0to1 = -1),
      infinite = function(f) c(rate1to0 = Inf),
      na = function(f) c(rate1to0 = NA),
      text = function(f) c(rate1to0 = "0"),
      list = function(f) list(rate1to0 = 0),
      sameTwice = function(f) c(rate1to0 = 0, rate1to0 = 1)
    ),
    start = list(
      zero = function(f) c(0, 1),
      negative = function(f) c(-1, 1),
      partlyNamed = function(f) c(rate0to1 = 1, 2),
      text = function(f) "1",
      huge = function(f) c(1e300, 1),
      tooFastToMap = function(f) c(2e6, 1)
    ),
    count = list(
      zero = function(f) 0,
      negative = function(f) -1,
      fraction = function(f) 2.5,
      na = function(f) NA,
      text = function(f) "10",
      vector = function(f) c(5, 6),
      beyondInteger = function(f) 3e9
    ),
    prior = list(
      vague = function(f) c(0.001, 0.001),
      vaguest = function(f) c(1e-10, 1e-10),
      sharp = function(f) c(1e3, 1),
      wide = function(f) c(1, 1e-8),
      narrow = function(f) c(1, 1e8),
      uneven = function(f) c(1e-3, 1e3, 2, 1e-8),
      zeroRate = function(f) c(1, 0),
      text = function(f) c("1", "1")
    )
  )
}

# The exported functions, each with its valid call (a function of the
# fixture and the argument values) and the check of a valid result.
rFuzzTargets <- function() {
  isLogLik <- function(v) is.double(v) && length(v) >= 1L && !anyNA(v) && all(v <= 1e-8)
  list(
    twoStateLogLik = list(
      args = c("tree", "x", "rates", "root"),
      call = function(a) morvathen::twoStateLogLik(a$tree, a$x, a$rates, root = a$root),
      valid = isLogLik),
    fitTwoState = list(
      args = c("tree", "x", "root", "start", "model", "fixed"),
      call = function(a) morvathen::fitTwoState(a$tree, a$x, root = a$root, start = a$start,
                                                model = a$model, fixed = a$fixed),
      valid = function(v) {
        one <- function(f) inherits(f, "twoStateFit") && length(stats::coef(f)) == 2L &&
          all(stats::coef(f) >= 0)
        if (inherits(v, "twoStateFits")) length(v) > 0L && all(vapply(v, one, NA)) else one(v)
      }),
    makeTwoStateLogLik = list(
      args = c("tree", "x", "rates", "root"),
      call = function(a) morvathen::makeTwoStateLogLik(a$tree, a$x, root = a$root)(a$rates,
                                                                                   gradient = TRUE),
      valid = function(v) isLogLik(v) && length(attr(v, "gradient")) == 2L * length(v)),
    simulateMappings = list(
      args = c("tree", "x", "rates", "root", "count"),
      call = function(a) morvathen::simulateMappings(a$tree, a$x, a$rates, nsim = a$count,
                                                     root = a$root, progress = FALSE),
      valid = function(v) is.data.frame(v) && all(c("count0to1", "time1") %in% names(v)) &&
        !anyNA(v)),
    simulateMappingsHistories = list(
      args = c("tree", "x", "rates", "root", "count"),
      call = function(a) morvathen::simulateMappings(a$tree, a$x, a$rates, nsim = a$count,
                                                     root = a$root, progress = FALSE,
                                                     histories = TRUE),
      valid = function(v) inherits(v, c("simmap", "multiSimmap")) &&
        !anyNA(attr(v, "statistics")$time0)),
    makeTwoStateLogLik = list(
      args = c("tree", "x", "rates", "root"),
      call = function(a) morvathen::makeTwoStateLogLik(a$tree, a$x, root = a$root)(a$rates),
      valid = isLogLik),
    posteriorRates = list(
      args = c("tree", "x", "root", "prior"),
      call = function(a) morvathen::posteriorRates(a$tree, a$x, prior = a$prior, root = a$root,
                                                   tolerance = 1e-2),
      valid = function(v) inherits(v, "posteriorRates") && is.finite(v$logEvidence) &&
        is.finite(v$massOutside) && v$massOutside >= 0 && v$massOutside <= 1 &&
        all(v$massBelow >= 0 & v$massBelow <= 1) && abs(sum(v$grid$weight) - 1) < 1e-9),
    branchStateProbabilities = list(
      args = c("tree", "x", "rates", "root", "count"),
      call = function(a) morvathen::branchStateProbabilities(a$tree, a$x, a$rates, root = a$root,
                                                             points = a$count),
      valid = function(v) {
        one <- function(r) {
          inherits(r, "branchStateProbabilities") && !anyNA(r$prob1) &&
            all(r$prob1 >= 0 & r$prob1 <= 1)
        }
        # A tree sample gives one result per tree.
        if (inherits(v, "branchStateProbabilitiesList")) all(vapply(v, one, NA)) else one(v)
      }),
    countTransitions = list(
      args = c("tree", "x", "rates", "root", "count"),
      call = function(a) morvathen::countTransitions(a$tree, a$x, a$rates, root = a$root,
                                                     maxCount = a$count),
      valid = function(v) inherits(v, "twoStateCounts") && !anyNA(v$probability)),
    ancestralStates = list(
      args = c("tree", "x", "rates", "root"),
      call = function(a) morvathen::ancestralStates(a$tree, a$x, a$rates, root = a$root),
      valid = function(v) {
        one <- function(r) inherits(r, "ancestralStates") && !anyNA(r$nodes$prob0)
        if (inherits(v, "ancestralStatesList")) all(vapply(v, one, NA)) else one(v)
      }),
    sampleRates = list(
      args = c("tree", "x", "root", "start", "count"),
      call = function(a) morvathen::sampleRates(a$tree, a$x, iterations = 30L, burnIn = 0L,
                                                thin = a$count, start = a$start, root = a$root,
                                                progress = FALSE),
      valid = function(v) inherits(v, "twoStateGibbs") && !anyNA(v$chains[[1L]]$rate0to1))
  )
}

rFuzzDefaults <- function(f) {
  list(tree = f$tree, x = f$x, rates = f$rates, root = "equal", start = NULL, count = 5L,
       model = "ARD", fixed = NULL, prior = c(1, 1))
}

# `n` cases: list(target, replaced = c(arg = input name), ...), drawn with
# `seed` (R's stream restored afterwards).  The first cases go through every
# input of every argument once, each with a function that takes it.
rFuzzCases <- function(n, seed = 1) {
  saved <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(saved)) rm(".Random.seed", envir = globalenv()) else
    assign(".Random.seed", saved, envir = globalenv()))
  set.seed(seed)
  inputs <- rFuzzInputs()
  targets <- rFuzzTargets()
  every <- unlist(lapply(names(inputs), function(arg) {
    takers <- names(targets)[vapply(targets, function(t) arg %in% t$args, logical(1))]
    lapply(names(inputs[[arg]]), function(name) {
      list(target = takers[(match(name, names(inputs[[arg]])) - 1L) %% length(takers) + 1L],
           replaced = stats::setNames(name, arg))
    })
  }), recursive = FALSE)
  random <- lapply(seq_len(max(0L, n - length(every))), function(i) {
    target <- sample(names(targets), 1L)
    args <- sample(targets[[target]]$args, sample(1:2, 1L))
    list(target = target,
         replaced = stats::setNames(vapply(args, function(a) sample(names(inputs[[a]]), 1L), ""),
                                    args))
  })
  utils::head(c(every, random), n)
}

rFuzzGenericNative <- paste0("index out of bounds|not compatible with|expecting a|not a matrix|",
                             "unknown reason|^error:|out of range|mismatch|subscript")

# Runs one case; list(ok, outcome = "value" / "input error" / "core error" / "failure",
# label, detail).
rFuzzRun <- function(case, fixture = rFuzzFixture()) {
  inputs <- rFuzzInputs()
  target <- rFuzzTargets()[[case$target]]
  args <- rFuzzDefaults(fixture)
  for (a in names(case$replaced)) {
    args[a] <- list(inputs[[a]][[case$replaced[[a]]]](fixture))
  }
  internalWarnings <- character(0)
  result <- withCallingHandlers(
    tryCatch(list(value = target$call(args)), error = function(e) list(error = e)),
    warning = function(w) {
      if (!is.null(conditionCall(w))) internalWarnings <<- c(internalWarnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) invokeRestart("muffleMessage"))
  label <- paste0(case$target, "(", paste0(names(case$replaced), " = ", case$replaced,
                                           collapse = ", "), ")")
  if (length(internalWarnings)) {
    return(list(ok = FALSE, outcome = "failure", label = label,
                detail = paste("warning with a call:", internalWarnings[1L])))
  }
  if (!is.null(result$error)) {
    e <- result$error
    if (inherits(e, "morvathenInputError") && nzchar(conditionMessage(e))) {
      return(list(ok = TRUE, outcome = "input error", label = label, detail = conditionMessage(e)))
    }
    # The core's own refusals (e.g. a mapping that would need millions of
    # jumps) say what is wrong; conversion and bounds errors mean that the R
    # layer let bad data through.
    if (inherits(e, "C++Error") && !grepl(rFuzzGenericNative, conditionMessage(e))) {
      return(list(ok = TRUE, outcome = "core error", label = label, detail = conditionMessage(e)))
    }
    return(list(ok = FALSE, outcome = "failure", label = label,
                detail = paste0("<", class(e)[1L], "> ", conditionMessage(e))))
  }
  ok <- isTRUE(target$valid(result$value))
  list(ok = ok, outcome = if (ok) "value" else "failure", label = label,
       detail = if (ok) "" else "the result is not a valid one")
}

rFuzzRunAll <- function(cases, fixture = rFuzzFixture()) {
  lapply(cases, rFuzzRun, fixture = fixture)
}

if (sys.nframe() == 0L) {
  argv <- commandArgs(trailingOnly = TRUE)
  opt <- function(name, default) {
    i <- match(paste0("--", name), argv)
    if (is.na(i)) default else argv[i + 1L]
  }
  .libPaths(c(opt("lib", ".lib"), .libPaths()))
  suppressPackageStartupMessages(library(morvathen))
  cases <- rFuzzCases(as.integer(opt("cases", "2000")), seed = as.integer(opt("seed", "1")))
  runs <- rFuzzRunAll(cases)
  outcomes <- vapply(runs, `[[`, "", "outcome")
  print(table(target = vapply(cases, `[[`, "", "target"), outcome = outcomes))
  bad <- runs[!vapply(runs, `[[`, logical(1), "ok")]
  for (r in utils::head(bad, 50L)) cat("FAIL", r$label, ":", r$detail, "\n")
  quit(status = if (length(bad)) 1L else 0L)
}
