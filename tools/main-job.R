# The main job on a small literal tree (replaced by the full analysis of the
# shipped example data once the R interface lands).
library(morvathen)
edge <- matrix(c(5L, 5L, 4L, 4L, 1L, 2L, 5L, 3L), 4)
lengths <- c(0.3, 0.3, 0.5, 0.9)
tips <- c(0L, 1L, 1L)
L <- .Call("morvathen_twoStatePhyloLikelihood", edge, tips, lengths, 0.8, 1.3, c(0.6, 0.4),
           PACKAGE = "morvathen")
cat("likelihood of the tip states (0, 1, 1) at rates 0.8, 1.3:", format(L, digits = 10), "\n")
