#' Example tree sample
#'
#' A sample of 25 rooted, ultrametric, strictly bifurcating trees of 100 tips
#' (labels `t1` to `t100`), scattered around one "true" tree as trees from a
#' posterior or bootstrap sample would be. Used with [exampleTrait].
#'
#' Made by `data-raw/make-example.R` (in the package sources) with a fixed
#' seed: the true tree is a coalescent tree (`ape::rcoal(100)`) scaled to a
#' root height of 10 time units; each tree of the sample is rebuilt from the
#' true tree's patristic distances, every distance multiplied by its own
#' log-normal error (standard deviation 0.15 on the log scale), by
#' average-linkage clustering, and scaled back to the root height 10. The
#' trees differ from the true tree in a few clades (Robinson-Foulds distances
#' 2 to 20, median 10) and in their branch lengths.
#'
#' @format A `"multiPhylo"` list of 25 `"phylo"` trees with branch lengths.
#' @seealso [exampleTrait], [sampleRates()].
#' @examples
#' exampleTrees
#' plot(exampleTrees[[1]], show.tip.label = FALSE)
"exampleTrees"

#' Example binary trait
#'
#' A binary trait of the 100 tips of [exampleTrees], simulated on the true tree
#' behind that sample under the two-state chain with known rates:
#' **rate0to1 = 0.4** and **rate1to0 = 0.6** (per time unit of the trees, whose
#' root height is 10), the root state drawn from the stationary distribution
#' (0.6, 0.4). Each branch's history was simulated exactly, by exponential
#' waiting times. Three tips were then set to `NA` (state unknown).
#'
#' Made by `data-raw/make-example.R` (in the package sources) with a fixed
#' seed, together with [exampleTrees].
#'
#' @format A named integer vector of 100 values, 0 (62 tips), 1 (35 tips) or
#'   `NA` (3 tips), named by tip label.
#' @seealso [exampleTrees], [fitTwoState()].
#' @examples
#' table(exampleTrait, useNA = "ifany")
#' fitTwoState(exampleTrees[[1]], exampleTrait)
"exampleTrait"
