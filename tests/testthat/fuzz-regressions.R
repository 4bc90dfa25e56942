# Fuzz cases that once failed (a crash, a hang, a sanitizer or memcheck report,
# a random state not written back, a result that changed between runs).  Kept
# as R code and replayed by test-fuzz.R; tools/fuzz/fuzz.R appends new ones.
fuzzRegressions <- list(
)
