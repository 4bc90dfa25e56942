# Tree plots with ape's layout, shared by plot.ancestralStates() and
# plot.branchStateProbabilities(): sizes that follow the number of tips and
# the device, a legend kept off the tree (in the bottom margin when it has
# room, else in a band the layout leaves free below the tips), and the user's
# graphics arguments taking precedence over these defaults.

.treeTypes <- c("phylogram", "cladogram", "fan")
.apeTreeTypes <- c("phylogram", "cladogram", "fan", "unrooted", "radial", "tidy")

# The layout the plot will have and the room it leaves, before anything is
# drawn: list(n, type, direction, horizontal (tips stacked vertically),
# band (fraction of the plot height kept for the legend), inMargin (legend
# in the bottom margin), spacing (inches between neighbouring tips),
# legendHeight (inches)).
.treeLayout <- function(tree, dots, legend, types = .treeTypes) {
  n <- length(tree$tip.label)
  type <- if (is.null(dots$type)) "phylogram" else dots$type
  if (!is.character(type) || length(type) != 1L || !(type %in% types)) {
    .abort("`type` must be one of ", .listSome(types), " for this plot")
  }
  direction <- if (is.null(dots$direction)) "rightwards" else dots$direction
  radial <- type %in% c("fan", "unrooted", "radial")
  horizontal <- !radial && direction %in% c("rightwards", "leftwards")
  pin <- graphics::par("pin")
  csi <- graphics::par("csi")
  legendHeight <- if (legend) 3.4 * 0.8 * csi else 0
  inMargin <- legend && graphics::par("mai")[1L] >= legendHeight
  band <- if (legend && !inMargin && !radial) min(0.3, legendHeight / pin[2L]) else 0
  along <- if (horizontal) pin[2L] else pin[1L]
  # A fan's tips lie on a circle in the square of side min(pin) (less the
  # axis' 4% on each side), with room kept for their labels.
  spacing <- if (radial) .radialSpacing(tree, dots, min(pin) / 2.16, csi) else
    along * (1 - band) / n
  list(n = n, type = type, direction = direction, horizontal = horizontal, radial = radial,
       band = band,
       inMargin = inMargin, spacing = spacing, legendHeight = legendHeight)
}

# Tip labels as ape draws them (underscores shown as spaces).
.shownTipLabels <- function(tree, dots) {
  if (isFALSE(dots$underscore) || is.null(dots$underscore)) gsub("_", " ", tree$tip.label)
  else tree$tip.label
}

# The distance (inches) between neighbouring tips on the circle of a fan (or
# radial) layout of radius `radius`: the labels take their width off the
# radius, and their size is the one whose height fills the spacing they
# leave, so that the circle holds all n labels without overlap.
.radialSpacing <- function(tree, dots, radius, csi) {
  n <- length(tree$tip.label)
  width <- max(graphics::strwidth(.shownTipLabels(tree, dots), units = "inches", cex = 1,
                                  font = if (is.null(dots$font)) 3 else dots$font))
  gap <- 0.1  # the label offset past the tips, about
  cex <- if (!is.null(dots$cex)) max(dots$cex) else
    min(1, 2 * pi * (radius - gap) / (n * .labelLineHeight * csi + 2 * pi * width))
  shown <- !isFALSE(dots$show.tip.label) &&
    (!is.null(dots$cex) || isTRUE(dots$show.tip.label) || cex >= .smallestLabelCex)
  reach <- radius - if (shown) width * cex + gap else 0
  2 * pi * max(reach, 0.3 * radius) / n
}

# Tip labels are sized so that this many lines of text (in units of the line
# height, par("csi")) fill the spacing between neighbouring tips, and hidden
# when they would be smaller than the smallest size.
.labelLineHeight <- 0.9
.smallestLabelCex <- 0.33

# Defaults of ape::plot.phylo() that follow the layout: tip labels shown and
# sized to fit between their neighbours, branch widths, room for the legend.
.treeDefaults <- function(layout) {
  csi <- graphics::par("csi")
  labelCex <- min(1, layout$spacing / (.labelLineHeight * csi))
  out <- list(type = layout$type, show.tip.label = labelCex >= .smallestLabelCex,
              cex = max(labelCex, .smallestLabelCex),
              edge.width = min(3, max(1, 0.4 * 72 * layout$spacing)))
  if (layout$band > 0) {
    room <- layout$band / (1 - layout$band) * (layout$n - 1)
    if (layout$horizontal) out$y.lim <- c(1 - room, layout$n) else out$x.lim <- c(1 - room, layout$n)
  }
  out
}

# Calls ape::plot.phylo() with the method's defaults overridden by the user's
# arguments (`dots`); returns the layout ape stored.
.plotPhylo <- function(tree, defaults, dots, layout = NULL) {
  if (!is.null(layout) && is.null(dots$x.lim) && (layout$type != "fan" || is.null(dots$y.lim))) {
    limits <- .labelLimits(tree, layout, utils::modifyList(defaults, dots))
    defaults[names(limits)] <- limits
  }
  .callWithDefaults(ape::plot.phylo, c(list(x = tree), defaults), dots)
  get("last_plot.phylo", envir = ape::.PlotPhyloEnv)
}

# The plot's range that just holds the tree and every tip label, so that the
# tree takes the room the labels leave (ape's own ranges are rough guesses
# from the number of characters): along the branches of a horizontal
# phylogram or cladogram, each tip's depth, label offset and label width
# (with the axis' 4% on each side); both ranges of a fan, a square around
# the root that holds every tip and its label.  An empty list where ape's
# ranges are kept.
.labelLimits <- function(tree, layout, args) {
  fan <- layout$type == "fan"
  if ((!fan && (layout$radial || !layout$horizontal)) || is.null(tree$edge.length) ||
      isFALSE(args$use.edge.length) || isTRUE(args$root.edge)) {
    return(list())
  }
  n <- length(tree$tip.label)
  depth <- ape::node.depth.edgelength(tree)[seq_len(n)]
  offset <- if (is.null(args$label.offset)) 0 else args$label.offset
  width <- rep(0, n)
  if (!isFALSE(args$show.tip.label)) {
    cex <- if (is.null(args$cex)) graphics::par("cex") else max(args$cex)
    font <- if (is.null(args$font)) 3 else args$font
    width <- 1.02 * graphics::strwidth(.shownTipLabels(tree, args), units = "inches",
                                       cex = cex, font = font) + 0.02
  }
  pin <- graphics::par("pin")
  room <- if (fan) 1 - 2.16 * width / min(pin) else 1 - 1.08 * width / pin[1L]
  if (any(room < 0.25) || !all(is.finite(depth))) return(list())
  top <- max((depth + offset) / room)
  if (!(top > 0)) return(list())
  if (fan) list(x.lim = c(-top, top), y.lim = c(-top, top)) else list(x.lim = c(0, top))
}

# The colours of the two states in every tree plot (node pies, tip marks,
# branches painted by the probability of state 1, through `.stateRamp`'s
# middle colour at probability 1/2), and of the expected changes on a branch
# (from none to the most), which stay apart from both states' colours.
.stateColors <- c("#2C7BB6", "#E41A1C")
.stateRamp <- c("#2C7BB6", "#984EA3", "#E41A1C")
.changeColors <- c("grey78", "#BF812D", "#543005")

# The user's graphics arguments for ape::plot.phylo(), which names the ranges
# x.lim and y.lim (xlim and ylim would clash with its own): xlim and ylim are
# taken as those unless they are given too.  phytools' label arguments are
# taken as phytools takes them: `fsize` the size of the tip labels (as
# `cex`), `ftype` their style ("reg", "i", "b", "bi", or "off" for none).
.treePlotDots <- function(dots) {
  if (!is.null(dots$fsize)) {
    fsize <- dots$fsize
    if (!is.numeric(fsize) || !length(fsize) || !is.finite(fsize[1L]) || fsize[1L] <= 0) {
      .abort("`fsize` must be a positive number, the size of the tip labels (as `cex`)")
    }
    if (is.null(dots$cex)) dots$cex <- fsize[1L]
    dots$fsize <- NULL
  }
  if (!is.null(dots$ftype)) {
    styles <- c(reg = 1, i = 3, b = 2, bi = 4, off = NA)
    ftype <- dots$ftype
    if (!is.character(ftype) || length(ftype) != 1L || !(ftype %in% names(styles))) {
      .abort("`ftype` must be one of \"reg\", \"i\", \"b\", \"bi\" (the tip labels ",
             "regular, italic, bold, bold italic) or \"off\" (no tip labels)")
    }
    if (ftype == "off") {
      if (is.null(dots$show.tip.label)) dots$show.tip.label <- FALSE
    } else if (is.null(dots$font)) {
      dots$font <- styles[[ftype]]
    }
    dots$ftype <- NULL
  }
  for (axis in c("x", "y")) {
    given <- paste0(axis, "lim")
    if (!is.null(dots[[given]])) {
      if (is.null(dots[[paste0(axis, ".lim")]])) dots[[paste0(axis, ".lim")]] <- dots[[given]]
      dots[[given]] <- NULL
    }
  }
  dots
}

# The legend argument of the tree plots: TRUE for the legend off the tree,
# NULL or FALSE for none, else a position inside the plot (a keyword of
# graphics::legend() or c(x, y)).  list(show, position).
.treeLegendChoice <- function(legend) {
  if (isTRUE(legend)) return(list(show = TRUE, position = NULL))
  position <- .legendPosition(legend)
  list(show = !is.null(position), position = position)
}

# About how many of the plot's units along the branches (time) one inch
# holds, before the tree is drawn: the tree's depth over the room the tip
# labels leave (ape's layout, with the axes' 4% on each side).
.unitsPerInch <- function(tree, layout, defaults, dots) {
  args <- utils::modifyList(defaults, dots)
  useLengths <- is.null(args$use.edge.length) || isTRUE(args$use.edge.length)
  depth <- if (useLengths && !is.null(tree$edge.length)) {
    max(ape::node.depth.edgelength(tree))
  } else {
    max(ape::node.depth(tree)) - 1
  }
  labels <- 0
  if (!isFALSE(args$show.tip.label)) {
    cex <- if (is.null(args$cex)) graphics::par("cex") else args$cex
    font <- if (is.null(args$font)) 3 else args$font
    labels <- max(graphics::strwidth(.shownTipLabels(tree, args), units = "inches", cex = cex,
                                     font = font))
  }
  pin <- graphics::par("pin")
  room <- if (layout$radial) min(pin) / 2 else if (layout$horizontal) pin[1L] else pin[2L]
  depth * 1.08 / max(room - labels, 0.3 * room)
}

# The pie size (cex of ape's nodelabels()) whose diameter is `fraction` of the
# tip spacing, at most `cap`; ape's pie radius is cex / 50 of the plot width.
.pieCex <- function(layout, fraction, cap) {
  width <- graphics::par("pin")[1L]
  min(cap, fraction * layout$spacing / 2 * 50 / width)
}

# The size of each internal node's pie: the common size `nodeCex`, made
# smaller (down to half) where the node sits closer to a tip's pie or to
# another node than the two pies' radii, as at the ends of short branches.
# Radii in inches (ape's pie radius is cex / 50 of the plot width).
.nodePieCex <- function(lastPP, n, nodeCex, tipCex) {
  width <- graphics::par("pin")[1L]
  nodeRadius <- nodeCex * width / 50
  tipRadius <- tipCex * width / 50
  x <- graphics::grconvertX(lastPP$xx, "user", "inches")
  y <- graphics::grconvertY(lastPP$yy, "user", "inches")
  internal <- (n + 1L):length(x)
  if (length(x) > 4000L) return(nodeCex)
  distance <- sqrt(outer(x[internal], x, "-")^2 + outer(y[internal], y, "-")^2)
  distance[cbind(seq_along(internal), internal)] <- Inf
  toTip <- apply(distance[, seq_len(n), drop = FALSE], 1L, min) - tipRadius
  toNode <- if (length(internal) > 1L) apply(distance[, internal, drop = FALSE], 1L, min) / 2
    else Inf
  radius <- pmin(nodeRadius, pmax(0.5 * nodeRadius, pmin(toTip, toNode)))
  radius * 50 / width
}

# Where the legend goes: its top and bottom in inches from the bottom of the
# device, and the left end.
.legendBox <- function(layout) {
  usr <- graphics::par("usr")
  bottomIn <- graphics::grconvertY(usr[3L], "user", "inches")
  leftIn <- graphics::grconvertX(usr[1L], "user", "inches")
  height <- layout$legendHeight
  top <- if (layout$inMargin) bottomIn - 0.05 else bottomIn + height
  list(top = top, bottom = top - height, left = leftIn + 0.1)
}

# Draws the legend in one row: state keys (filled circles) and a colour bar
# with its title above and its tick labels below.  Positions in inches.
.drawTreeLegend <- function(layout, keys = NULL, keyColors = NULL, ramp, rampAt, rampLabels,
                            rampTitle, cex = 0.8) {
  box <- .legendBox(layout)
  # Narrow plots: a smaller legend, so that it stays within the plot's width.
  usr <- graphics::par("usr")
  available <- graphics::grconvertX(usr[2L], "user", "inches") - box$left
  keysWidth <- function(cex) {
    if (!length(keys)) return(0)
    sum(0.3 + graphics::strwidth(keys, units = "inches", cex = cex)) + 0.15
  }
  need <- keysWidth(cex) + max(1.2, graphics::strwidth(rampTitle, units = "inches", cex = cex))
  if (need > available) cex <- max(0.5, cex * available / need)
  csi <- graphics::par("csi") * cex
  toX <- function(v) graphics::grconvertX(v, "inches", "user")
  toY <- function(v) graphics::grconvertY(v, "inches", "user")
  old <- graphics::par(xpd = NA)
  on.exit(graphics::par(old))
  mid <- box$top - 1.6 * csi
  x <- box$left
  if (length(keys)) {
    for (k in seq_along(keys)) {
      graphics::points(toX(x + 0.06), toY(mid), pch = 21, bg = keyColors[k], cex = 1.5 * cex)
      graphics::text(toX(x + 0.15), toY(mid), keys[k], adj = c(0, 0.5), cex = cex)
      x <- x + 0.3 * cex / 0.8 + graphics::strwidth(keys[k], units = "inches", cex = cex)
    }
    x <- x + 0.15 * cex / 0.8
  }
  barWidth <- max(1.2 * cex / 0.8, graphics::strwidth(rampTitle, units = "inches", cex = cex))
  barWidth <- min(barWidth, 2.5, max(0.6, box$left + available - x - 0.05))
  nCol <- length(ramp)
  edges <- x + barWidth * (0:nCol) / nCol
  half <- 0.35 * csi
  graphics::rect(toX(edges[-(nCol + 1L)]), toY(mid - half), toX(edges[-1L]), toY(mid + half),
                 col = ramp, border = NA)
  graphics::rect(toX(x), toY(mid - half), toX(x + barWidth), toY(mid + half), border = "grey40")
  graphics::text(toX(x), toY(mid + half + 0.5 * csi), rampTitle, adj = c(0, 0.5), cex = cex)
  ticks <- x + barWidth * rampAt
  graphics::segments(toX(ticks), toY(mid - half), toX(ticks), toY(mid - half - 0.2 * csi),
                     col = "grey40")
  graphics::text(toX(ticks), toY(mid - half - 0.7 * csi), rampLabels, cex = cex)
  invisible()
}

# The pieces of every branch between successive points, in the plot's
# coordinates: for the branches `edgeIndex` (rows of the tree's edge matrix
# `edge`) and fractions `from`, `to` of their lengths from the parent end, the
# segment ends.
.branchPieces <- function(lastPP, edge, edgeIndex, from, to) {
  xx <- lastPP$xx
  yy <- lastPP$yy
  parent <- edge[edgeIndex, 1L]
  child <- edge[edgeIndex, 2L]
  type <- lastPP$type
  if (type == "fan") {
    r <- sqrt(xx^2 + yy^2)
    theta <- atan2(yy, xx)
    rFrom <- r[parent] + from * (r[child] - r[parent])
    rTo <- r[parent] + to * (r[child] - r[parent])
    th <- theta[child]
    return(list(x0 = rFrom * cos(th), y0 = rFrom * sin(th), x1 = rTo * cos(th),
                y1 = rTo * sin(th)))
  }
  if (type == "cladogram") {
    return(list(x0 = xx[parent] + from * (xx[child] - xx[parent]),
                y0 = yy[parent] + from * (yy[child] - yy[parent]),
                x1 = xx[parent] + to * (xx[child] - xx[parent]),
                y1 = yy[parent] + to * (yy[child] - yy[parent])))
  }
  if (lastPP$direction %in% c("rightwards", "leftwards")) {
    list(x0 = xx[parent] + from * (xx[child] - xx[parent]), y0 = yy[child],
         x1 = xx[parent] + to * (xx[child] - xx[parent]), y1 = yy[child])
  } else {
    list(x0 = xx[child], y0 = yy[parent] + from * (yy[child] - yy[parent]),
         x1 = xx[child], y1 = yy[parent] + to * (yy[child] - yy[parent]))
  }
}

# The connectors at the parents of the branches `edgeIndex` (vertical in a
# rightwards phylogram, arcs in a fan; none in a cladogram), in colours `col`.
.drawConnectors <- function(lastPP, edge, edgeIndex, col, lwd) {
  xx <- lastPP$xx
  yy <- lastPP$yy
  parent <- edge[edgeIndex, 1L]
  child <- edge[edgeIndex, 2L]
  if (lastPP$type == "fan") {
    r <- sqrt(xx^2 + yy^2)
    theta <- atan2(yy, xx)
    steps <- 12L
    for (k in seq_len(steps)) {
      a0 <- theta[parent] + (k - 1) / steps * .angleBetween(theta[parent], theta[child])
      a1 <- theta[parent] + k / steps * .angleBetween(theta[parent], theta[child])
      graphics::segments(r[parent] * cos(a0), r[parent] * sin(a0), r[parent] * cos(a1),
                         r[parent] * sin(a1), col = col, lwd = lwd, lend = 2)
    }
  } else if (lastPP$type == "phylogram") {
    if (lastPP$direction %in% c("rightwards", "leftwards")) {
      graphics::segments(xx[parent], yy[parent], xx[parent], yy[child], col = col, lwd = lwd,
                         lend = 2)
    } else {
      graphics::segments(xx[parent], yy[parent], xx[child], yy[parent], col = col, lwd = lwd,
                         lend = 2)
    }
  }
  invisible()
}

# The signed smallest turn from angle a to angle b.
.angleBetween <- function(a, b) {
  d <- b - a
  (d + pi) %% (2 * pi) - pi
}

# Sets the margins of a tree plot before anything is measured: the user's
# `mar` when given in `dots`, else half a line on the sides, room for the
# title's lines at the top (none without a title) and for the legend at the
# bottom when it goes there.  Returns the settings to restore and `dots`
# without `mar`.
.setTreeMargins <- function(dots, legendBelow) {
  mar <- dots$mar
  dots$mar <- NULL
  if (is.null(mar)) {
    main <- dots$main
    lines <- if (is.null(main) || !nzchar(paste(main, collapse = ""))) 0 else
      length(strsplit(paste(main, collapse = "\n"), "\n", fixed = TRUE)[[1L]])
    cexMain <- if (is.null(dots$cex.main)) graphics::par("cex.main") else dots$cex.main[1L]
    top <- if (lines) 0.6 + 1.25 * lines * cexMain else 0.4
    # The legend's height (.treeLayout()) in lines, and a little room.
    bottom <- if (legendBelow) 3.4 * 0.8 + 0.3 else 0.4
    mar <- c(bottom, 0.4, top, 0.4)
  } else if (!is.numeric(mar) || length(mar) != 4L || !all(is.finite(mar) & mar >= 0)) {
    .abort("`mar` must be four numbers of lines, the margins below, left, above and right")
  }
  list(old = graphics::par(mar = mar), dots = dots)
}
