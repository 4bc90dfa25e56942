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
      prepared = function(f) morvathen::prepareTree(f$tree),
      preparedSample = function(f) morvathen::prepareTree(c(f$tree, f$tree)),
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
      null = function(f) NULL,
      weights = function(f) rFuzzWeights(f$x),
      weightsHuge = function(f) rFuzzWeights(f$x) * 1e300,
      weightsTiny = function(f) rFuzzWeights(f$x) * 1e-300,
      weightsTwos = function(f) rFuzzWeights(f$x) * 2,
      weightsReversedNames = function(f) {
        w <- rFuzzWeights(f$x)
        colnames(w) <- c("1", "0")
        w
      }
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
      null = function(f) NULL,
      extremeOneWay = function(f) c(1e-300, 0),
      otherConvention = function(f) c(q10 = 0.8, q01 = 0.5),
      otherLetters = function(f) c(b = 0.5, a = 0.8),
      stateNames = function(f) c(group = 0.5, pair = 0.8),
      arrowNames = function(f) c(`pair->group` = 0.8, `group->pair` = 0.5),
      arrowOtherValues = function(f) c(`pair->solo` = 0.8, `solo->pair` = 0.5),
      qMatrix = function(f) rFuzzQ(c("group", "pair")),
      qMatrixReversed = function(f) rFuzzQ(c("pair", "group")),
      qMatrixUnnamed = function(f) unname(rFuzzQ(c("group", "pair"))),
      qMatrixOtherStates = function(f) rFuzzQ(c("0", "1")),
      qMatrixThree = function(f) diag(3),
      qMatrixText = function(f) matrix("1", 2, 2),
      fitMkLike = function(f) structure(list(rates = c(0.8, 0.5), index.matrix = matrix(c(NA, 1L, 2L, NA), 2),
                                             states = c("group", "pair")), class = "fitMk"),
      fitMkThree = function(f) structure(list(rates = 1:6 / 10, index.matrix = matrix(c(NA, 1:3, NA, 4:6, NA), 3),
                                              states = c("a", "b", "c")), class = "fitMk"),
      dataFrame = function(f) data.frame(rate0to1 = 0.5, rate1to0 = 0.8)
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
      beyondInteger = function(f) 3e9,
      huge = function(f) 4e7
    ),
    type = list(
      other = function(f) "gains",
      na = function(f) NA_character_,
      number = function(f) 1,
      abbreviated = function(f) "1",
      reversed = function(f) c("1to0", "0to1"),
      both = function(f) c("0to1", "1to0"),
      null = function(f) NULL
    ),
    mode = list(
      abbreviated = function(f) "pri",
      other = function(f) "bayes",
      na = function(f) NA,
      number = function(f) 2,
      two = function(f) c("prior", "joint"),
      joint = function(f) "joint"
    ),
    treeWeights = list(
      evidence = function(f) "evidence",
      other = function(f) "posterior",
      na = function(f) NA_character_,
      logical = function(f) TRUE,
      two = function(f) c("evidence", "equal")
    ),
    draws = list(
      huge = function(f) 1e10,
      infinite = function(f) Inf,
      negative = function(f) -1,
      na = function(f) NA,
      zero = function(f) 0,
      fraction = function(f) 2.5,
      text = function(f) "10",
      few = function(f) 3
    ),
    control = list(
      maxitNA = function(f) list(maxit = NA),
      maxitNegative = function(f) list(maxit = -1),
      maxitFew = function(f) list(maxit = 2),
      fnscale = function(f) list(fnscale = -1),
      number = function(f) 1,
      unnamed = function(f) list(5),
      textTolerance = function(f) list(reltol = "a"),
      dataFrame = function(f) data.frame(maxit = 5)
    ),
    method = list(
      bfgs = function(f) "BFGS",
      nelderMead = function(f) "Nelder-Mead",
      abbreviated = function(f) "Nel",
      other = function(f) "CG",
      na = function(f) NA_character_,
      number = function(f) 1
    ),
    digits = list(
      zero = function(f) 0,
      negative = function(f) -1,
      na = function(f) NA,
      text = function(f) "3",
      many = function(f) 30,
      vector = function(f) c(2, 3)
    ),
    level = list(
      zero = function(f) 0,
      one = function(f) 1,
      above = function(f) 1.5,
      na = function(f) NA,
      text = function(f) "0.9",
      two = function(f) c(0.9, 0.95)
    ),
    changes = list(
      other = function(f) "gains",
      na = function(f) NA_character_,
      gains = function(f) "0to1",
      number = function(f) 3
    ),
    which = list(
      other = function(f) "histogram",
      abbreviated = function(f) "dens",
      na = function(f) NA_character_,
      number = function(f) 1
    ),
    probs = list(
      above = function(f) c(0.5, 1.2),
      na = function(f) c(0.5, NA),
      text = function(f) "0.5",
      empty = function(f) numeric(0),
      one = function(f) 0.9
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

# Tip weights of the fixture's trait: rows of probabilities, one tip unknown.
rFuzzWeights <- function(x) {
  w <- cbind(group = ifelse(is.na(x), 1, ifelse(x == "group", 0.9, 0.2)),
             pair = ifelse(is.na(x), 1, ifelse(x == "pair", 0.8, 0.1)))
  rownames(w) <- names(x)
  w
}

# A rate matrix of the fixture's rates (group -> pair 0.5, pair -> group 0.8)
# with rows and columns in the order `states`, named so.
rFuzzQ <- function(states) {
  Q <- matrix(c(-0.5, 0.8, 0.5, -0.8), 2, dimnames = list(c("group", "pair"), c("group", "pair")))
  if (identical(states, c("pair", "group"))) Q <- Q[2:1, 2:1]
  if (identical(states, c("0", "1"))) dimnames(Q) <- list(states, states)
  Q
}

# The exported functions, each with its valid call (a function of the
# fixture and the argument values) and the check of a valid result.
rFuzzTargets <- function() {
  # A log-likelihood is at most 0, unless tip weights above 1 were given
  # (it is that of the weights as given).
  isLogLik <- function(v, a = NULL) {
    weights <- is.matrix(a$x) && is.numeric(a$x) && max(a$x) > 1
    is.double(v) && length(v) >= 1L && !anyNA(v) && all(v < Inf) && (weights || all(v <= 1e-8))
  }
  quietly <- function(expr) suppressWarnings(suppressMessages(expr))
  fitOf <- function(a, model = a$model) {
    quietly(morvathen::fitTwoState(a$tree, a$x, root = a$root, model = model, start = a$start,
                                   fixed = a$fixed))
  }
  smallChain <- function(a) {
    morvathen::sampleRates(a$tree, a$x, iterations = 30L, burnIn = 0L, thin = 1L,
                           root = a$root, progress = FALSE, seed = 1)
  }
  onDevice <- function(expr) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    force(expr)
  }
  printed <- function(x, ...) utils::capture.output(print(x, ...))
  list(
    prepareTree = list(
      args = "tree",
      call = function(a) morvathen::prepareTree(a$tree),
      valid = function(v) inherits(v, "morvathenTree") && length(printed(v)) == 3L),
    twoStateLogLik = list(
      args = c("tree", "x", "rates", "root"),
      call = function(a) morvathen::twoStateLogLik(a$tree, a$x, a$rates, root = a$root),
      valid = isLogLik),
    fitTwoState = list(
      args = c("tree", "x", "root", "start", "model", "fixed", "method", "control"),
      call = function(a) morvathen::fitTwoState(a$tree, a$x, root = a$root, start = a$start,
                                                model = a$model, fixed = a$fixed,
                                                method = a$method, control = a$control),
      valid = function(v) {
        one <- function(f) inherits(f, "twoStateFit") && length(stats::coef(f)) == 2L &&
          all(stats::coef(f) >= 0)
        if (inherits(v, "twoStateFits")) length(v) > 0L && all(vapply(v, one, NA)) else one(v)
      }),
    makeTwoStateLogLik = list(
      args = c("tree", "x", "rates", "root"),
      call = function(a) morvathen::makeTwoStateLogLik(a$tree, a$x, root = a$root)(a$rates,
                                                                                   gradient = TRUE),
      # A finite log-likelihood has a finite gradient.
      valid = function(v, a) isLogLik(v, a) && length(attr(v, "gradient")) == 2L * length(v) &&
        all(is.finite(attr(v, "gradient"))[rep(is.finite(v), length.out = 2L * length(v))])),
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
    makeTwoStateLogLikValue = list(
      args = c("tree", "x", "rates", "root"),
      call = function(a) morvathen::makeTwoStateLogLik(a$tree, a$x, root = a$root)(a$rates),
      valid = isLogLik),
    posteriorRates = list(
      args = c("tree", "x", "root", "treeWeights", "prior"),
      call = function(a) morvathen::posteriorRates(a$tree, a$x, prior = a$prior, root = a$root,
                                                   tolerance = 1e-2, treeWeights = a$treeWeights),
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
      args = c("tree", "x", "rates", "root", "count", "type", "mode"),
      call = function(a) morvathen::countTransitions(a$tree, a$x, a$rates, root = a$root,
                                                     maxCount = a$count, type = a$type,
                                                     mode = a$mode),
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
      valid = function(v) inherits(v, "twoStateGibbs") && !anyNA(v$chains[[1L]]$rate0to1)),
    countsOfDraws = list(
      args = c("tree", "x", "root", "type", "draws", "count"),
      call = function(a) morvathen::countTransitions(smallChain(a), a$type, trees = a$tree,
                                                     x = a$x, draws = a$draws, maxCount = a$count,
                                                     progress = FALSE),
      valid = function(v) inherits(v, "twoStateCounts") && !anyNA(v$probability)),
    countsOfGrid = list(
      args = c("tree", "x", "root", "type", "count"),
      call = function(a) {
        post <- morvathen::posteriorRates(a$tree, a$x, root = a$root, tolerance = 1e-2)
        morvathen::countTransitions(post, a$type, trees = a$tree, x = a$x, maxCount = a$count,
                                    progress = FALSE)
      },
      valid = function(v) inherits(v, "twoStateCounts") && !anyNA(v$probability)),
    compareModels = list(
      args = c("tree", "x", "root", "model", "fixed", "start"),
      call = function(a) {
        table <- morvathen::compareModels(fitOf(a, "ARD"), fitOf(a), ER = fitOf(a, "ER"))
        printed(table)
        table
      },
      valid = function(v) inherits(v, "twoStateComparison") && all(is.finite(v$logLik))),
    defaultThreads = list(
      args = character(0),
      call = function(a) morvathen::defaultThreads(),
      valid = function(v) is.numeric(v) && length(v) == 1L && v >= 1),
    fitMethods = list(
      args = c("tree", "x", "root", "model", "fixed", "digits", "level"),
      call = function(a) {
        fit <- fitOf(a)
        out <- list(coef = stats::coef(fit), logLik = stats::logLik(fit), summary = summary(fit))
        printed(fit, digits = a$digits)
        printed(out$summary, digits = a$digits)
        if (inherits(fit, "twoStateFit")) {
          out$vcov <- stats::vcov(fit)
          out$nobs <- stats::nobs(fit)
          out$confint <- stats::confint(fit, level = a$level)
          out$summary <- summary(fit, level = a$level)
          out$anova <- stats::anova(fit, fitOf(a, "ER"))
        } else {
          out$frame <- as.data.frame(fit)
          out$first <- fit[1L]
          onDevice(plot(fit))
        }
        out
      },
      valid = function(v) TRUE),
    resultMethods = list(
      args = c("tree", "x", "rates", "root", "digits", "changes", "probs"),
      call = function(a) {
        anc <- morvathen::ancestralStates(a$tree, a$x, a$rates, root = a$root)
        bp <- morvathen::branchStateProbabilities(a$tree, a$x, a$rates, root = a$root, points = 3L)
        counts <- morvathen::countTransitions(a$tree, a$x, a$rates, root = a$root, maxCount = 20L)
        f <- morvathen::makeTwoStateLogLik(a$tree, a$x, root = a$root)
        out <- list(anc = summary(anc), counts = summary(counts, probs = a$probs),
                    frame = as.data.frame(counts), part = counts[1:3, ])
        for (r in list(anc, bp, counts, out$anc, out$counts, f)) printed(r, digits = a$digits)
        onDevice({
          if (inherits(anc, "ancestralStates")) plot(anc, changes = a$changes)
          if (inherits(bp, "branchStateProbabilities")) plot(bp)
          plot(counts)
        })
        out
      },
      valid = function(v) TRUE),
    samplerMethods = list(
      args = c("tree", "x", "root", "digits", "which", "probs", "type"),
      call = function(a) {
        chain <- smallChain(a)
        post <- morvathen::posteriorRates(a$tree, a$x, root = a$root, tolerance = 1e-2)
        out <- list(summary = summary(chain, probs = a$probs), mcmc = coda::as.mcmc(chain),
                    mcmcList = coda::as.mcmc.list(chain), grid = summary(post, probs = a$probs),
                    counts = morvathen::countTransitions(chain, a$type, trees = a$tree, x = a$x,
                                                         maxCount = 20L, progress = FALSE))
        for (r in list(chain, out$summary, post, out$grid)) printed(r, digits = a$digits)
        onDevice({
          plot(chain, which = a$which)
          plot(post)
        })
        out
      },
      valid = function(v) TRUE)
  )
}

# The numbers of a result that no result may hold: NaN, +Inf, -Inf outside
# a log-scale quantity, a probability outside [0, 1].  Returns a description
# of the first found, or NULL.  Trees and functions are not looked into.
rFuzzBadNumbers <- function(v, path = "result", depth = 0L) {
  if (depth > 5L || is.function(v) || is.environment(v) ||
      inherits(v, c("phylo", "multiPhylo"))) {
    return(NULL)
  }
  if (is.list(v)) {
    nms <- names(v)
    for (i in seq_along(v)) {
      bad <- rFuzzBadNumbers(v[[i]], paste0(path, "$", if (is.null(nms)) i else nms[i]),
                             depth + 1L)
      if (!is.null(bad)) return(bad)
    }
    return(NULL)
  }
  if (!is.double(v)) return(NULL)
  if (any(is.nan(v))) return(paste(path, "holds NaN"))
  if (any(v == Inf, na.rm = TRUE)) return(paste(path, "holds Inf"))
  if (any(v == -Inf, na.rm = TRUE) && !grepl("log|lower", path, ignore.case = TRUE)) {
    return(paste(path, "holds -Inf"))
  }
  if (grepl("prob[01]?$|probability$", path) && any(v < 0 | v > 1, na.rm = TRUE)) {
    return(paste(path, "holds a probability outside [0, 1]"))
  }
  NULL
}

rFuzzDefaults <- function(f) {
  list(tree = f$tree, x = f$x, rates = f$rates, root = "equal", start = NULL, count = 5L,
       model = "ARD", fixed = NULL, type = "0to1", mode = "posterior", treeWeights = "equal",
       draws = NULL, control = list(), method = "L-BFGS-B", digits = 4L, level = 0.95,
       changes = "total", which = c("trace", "density"), probs = c(0.025, 0.5, 0.975), prior = c(1, 1))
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
    takes <- targets[[target]]$args
    args <- takes[sample.int(length(takes), min(length(takes), sample(1:2, 1L)))]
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
  started <- proc.time()[["elapsed"]]
  firstMessage <- NA_real_
  result <- withCallingHandlers(
    tryCatch(list(value = target$call(args)), error = function(e) list(error = e)),
    warning = function(w) {
      if (!is.null(conditionCall(w)) || grepl(rFuzzInternalText, conditionMessage(w))) {
        internalWarnings <<- c(internalWarnings, conditionMessage(w))
      }
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      if (is.na(firstMessage)) firstMessage <<- proc.time()[["elapsed"]] - started
      invokeRestart("muffleMessage")
    })
  elapsed <- proc.time()[["elapsed"]] - started
  label <- paste0(case$target, "(", paste0(names(case$replaced), " = ", case$replaced,
                                           collapse = ", "), ")")
  if (elapsed > 60 && !(is.finite(firstMessage) && firstMessage < 60)) {
    return(list(ok = FALSE, outcome = "failure", label = label,
                detail = sprintf("ran %.0f s without a message first", elapsed)))
  }
  if (length(internalWarnings)) {
    return(list(ok = FALSE, outcome = "failure", label = label,
                detail = paste("warning with a call:", internalWarnings[1L])))
  }
  if (!is.null(result$error)) {
    e <- result$error
    if (grepl(rFuzzInternalText, conditionMessage(e))) {
      return(list(ok = FALSE, outcome = "failure", label = label,
                  detail = paste0("R's own message: ", conditionMessage(e))))
    }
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
  ok <- isTRUE(if (length(formals(target$valid)) > 1L) target$valid(result$value, args) else
    target$valid(result$value))
  # A log-likelihood of data of probability 0 is -Inf.
  bad <- rFuzzBadNumbers(result$value, if (grepl("LogLik", case$target)) "logLik" else "result")
  list(ok = ok && is.null(bad), outcome = if (ok && is.null(bad)) "value" else "failure",
       label = label,
       detail = if (!ok) "the result is not a valid one" else if (!is.null(bad)) bad else "")
}

# Messages of R itself and of its functions that must not reach a user.
rFuzzInternalText <- paste0("'arg' should be one of|'arg' must be of length|supplied by optim|",
                            "L-BFGS-B needs|subscript out of bounds|non-numeric argument|",
                            "missing value where TRUE/FALSE|argument is of length zero|",
                            "'length.out' must be|NAs introduced by coercion|invalid 'type'|",
                            "non-conformable|object of type .* is not subsettable|",
                            "cannot allocate vector|\\$ operator is invalid")

rFuzzRunAll <- function(cases, fixture = rFuzzFixture()) {
  lapply(cases, rFuzzRun, fixture = fixture)
}

# Failures found and reported, in code that this harness does not own yet:
# each a target and a pattern of the failure's label and detail.  The test
# of the suite leaves them out; a run lists them apart from the others.
rFuzzOpen <- list()
rFuzzIsOpen <- function(case, run) {
  text <- paste(run$label, run$detail)
  any(vapply(rFuzzOpen, function(o) grepl(o$target, case$target) && grepl(o$pattern, text),
             logical(1)))
}

# ---- runs in child processes -------------------------------------------------

# A child runs a batch of cases (an .rds file) and writes a line per case to
# `out` as it goes: "start <i>" before it, then the case's result.  Lines are
# flushed, so that the parent knows which case was running when the child
# ended early (beyond its memory limit, its time limit, or crashed).
rFuzzChild <- function(casesFile, out) {
  cases <- readRDS(casesFile)
  con <- file(out, open = "a")
  on.exit(close(con))
  clean <- function(s) gsub("[\t\n]", " ", s)
  for (i in seq_along(cases)) {
    writeLines(paste("start", i), con)
    flush(con)
    r <- rFuzzRun(cases[[i]])
    writeLines(paste("done", i, r$ok, r$outcome, clean(r$label), clean(r$detail), sep = "\t"), con)
    flush(con)
  }
}

# Runs `cases` in child processes (`jobs` at a time, `batch` cases each),
# each under a limit of `memoryKb` of address space (ulimit -v) and of time;
# a case during which its child ended is a failure.  Returns the runs.
rFuzzRunChildren <- function(cases, jobs = 4L, batch = 100L, memoryKb = 2621440L, lib = ".lib",
                             script = "tools/fuzz/rinputs.R") {
  dir <- tempfile("rfuzz")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  runBatch <- function(k, which) {
    todo <- which
    runs <- list()
    attempt <- 0L
    while (length(todo)) {
      attempt <- attempt + 1L
      casesFile <- file.path(dir, sprintf("cases-%d-%d.rds", k, attempt))
      out <- file.path(dir, sprintf("out-%d-%d.txt", k, attempt))
      saveRDS(cases[todo], casesFile)
      command <- sprintf("ulimit -v %d; exec timeout %d %s %s --child %s %s --lib %s >/dev/null 2>&1",
                         as.integer(memoryKb), as.integer(300 + 10 * length(todo)),
                         shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
                         shQuote(casesFile), shQuote(out), shQuote(lib))
      status <- system2("bash", c("-c", shQuote(command)))
      lines <- if (file.exists(out)) readLines(out, warn = FALSE) else character(0)
      done <- strsplit(lines[startsWith(lines, "done\t")], "\t", fixed = TRUE)
      doneAt <- vapply(done, function(d) as.integer(d[2L]), integer(1))
      for (d in done) {
        runs[[as.character(todo[as.integer(d[2L])])]] <-
          list(ok = d[3L] == "TRUE", outcome = d[4L], label = d[5L],
               detail = if (length(d) >= 6L) d[6L] else "")
      }
      missing <- setdiff(seq_along(todo), doneAt)
      if (!length(missing)) break
      first <- missing[1L]
      case <- cases[[todo[first]]]
      label <- paste0(case$target, "(", paste0(names(case$replaced), " = ", case$replaced,
                                               collapse = ", "), ")")
      runs[[as.character(todo[first])]] <-
        list(ok = FALSE, outcome = "failure", label = label,
             detail = sprintf(paste0("the child process ended during this case (status %d: ",
                                     "beyond %.1f GB, over its time limit, or a crash)"),
                              status, memoryKb / 1048576))
      todo <- todo[missing[-1L]]
    }
    runs
  }
  groups <- split(seq_along(cases), ceiling(seq_along(cases) / batch))
  results <- parallel::mclapply(seq_along(groups), function(k) runBatch(k, groups[[k]]),
                                mc.cores = jobs, mc.preschedule = FALSE)
  runs <- unlist(results, recursive = FALSE)
  runs[order(as.integer(names(runs)))]
}

if (sys.nframe() == 0L) {
  argv <- commandArgs(trailingOnly = TRUE)
  opt <- function(name, default) {
    i <- match(paste0("--", name), argv)
    if (is.na(i)) default else argv[i + 1L]
  }
  .libPaths(c(opt("lib", ".lib"), .libPaths()))
  suppressPackageStartupMessages(library(morvathen))
  child <- match("--child", argv)
  if (!is.na(child)) {
    rFuzzChild(argv[child + 1L], argv[child + 2L])
    quit(status = 0L)
  }
  cases <- rFuzzCases(as.integer(opt("cases", "2000")), seed = as.integer(opt("seed", "1")))
  started <- proc.time()[["elapsed"]]
  runs <- rFuzzRunChildren(cases, jobs = as.integer(opt("jobs", "4")),
                           batch = as.integer(opt("batch", "100")),
                           memoryKb = as.integer(opt("memory", "2621440")), lib = opt("lib", ".lib"))
  cat(sprintf("%d cases in %.0f s\n", length(runs), proc.time()[["elapsed"]] - started))
  outcomes <- vapply(runs, `[[`, "", "outcome")
  print(table(target = vapply(cases, `[[`, "", "target"), outcome = outcomes))
  failed <- which(!vapply(runs, `[[`, logical(1), "ok"))
  open <- failed[vapply(failed, function(i) rFuzzIsOpen(cases[[i]], runs[[i]]), logical(1))]
  bad <- setdiff(failed, open)
  cat(sprintf("%d failures, %d of them open findings already reported\n", length(failed),
              length(open)))
  kinds <- function(idx) {
    if (!length(idx)) return(invisible())
    key <- vapply(idx, function(i) paste0(cases[[i]]$target, ": ",
                                          substr(gsub("[0-9]+([.][0-9]+)?(e[+-]?[0-9]+)?", "#", runs[[i]]$detail), 1, 120)), "")
    tab <- sort(table(key), decreasing = TRUE)
    for (k in names(tab)) cat(sprintf("%5d  %s\n", tab[[k]], k))
  }
  cat("Open findings by kind:\n")
  kinds(open)
  cat("Other failures by kind:\n")
  kinds(bad)
  for (i in utils::head(bad, 50L)) cat("FAIL", runs[[i]]$label, ":", runs[[i]]$detail, "\n")
  quit(status = if (length(bad)) 1L else 0L)
}
