library(testthat)
library(morvathen)

test_check("morvathen")
