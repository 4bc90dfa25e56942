# Column names of quantiles as stats::quantile() writes them ("2.5%", "50%",
# "97.5%", "33.33333%"), so that the summaries line up with quantile() and
# coda's.
.quantileNames <- function(probs) {
  paste0(formatC(100 * probs, format = "fg", width = 1L, digits = max(2L, getOption("digits"))),
         "%")
}
