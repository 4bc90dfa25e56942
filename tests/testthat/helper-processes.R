# Child R sessions of the tests of interrupts and errors.

# The lines of a file, none while it does not exist yet.
readLinesIfAny <- function(path) {
  if (file.exists(path)) readLines(path, warn = FALSE) else character(0)
}

# Polls `condition()` until it holds (TRUE) or `timeout` seconds have passed
# (FALSE).
waitUntil <- function(condition, timeout = 60, every = 0.05) {
  end <- Sys.time() + timeout
  repeat {
    if (isTRUE(condition())) return(TRUE)
    if (Sys.time() > end) return(FALSE)
    Sys.sleep(every)
  }
}
