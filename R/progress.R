# A text progress bar on the standard error stream, or nothing.  `update(done)`
# moves it to `done` of `total`; `close()` ends its line (call it on exit, so
# that an interrupt leaves the console tidy).  Drawing the bar uses no random
# numbers, so a run gives the same draws with and without it.
.progressBar <- function(show, total) {
  if (!isTRUE(show) || !(total > 0)) {
    return(list(update = function(done) invisible(), close = function() invisible()))
  }
  bar <- utils::txtProgressBar(min = 0, max = total, initial = 0, style = 3, file = stderr())
  closed <- FALSE
  list(update = function(done) utils::setTxtProgressBar(bar, done),
       close = function() {
         if (!closed) close(bar)
         closed <<- TRUE
         invisible()
       })
}

# The `progress` argument: TRUE or FALSE (its default, interactive(), keeps
# scripts and batch jobs free of bars).
.checkProgress <- function(progress, arg = "progress") {
  .checkFlag(progress, arg)
}

# A bar that appears only once the work has taken `after` seconds, so that
# short computations draw nothing: `active` tells whether updates can draw.
# (The delay is the option morvathen.progressAfter, for tests.)
.lazyProgressBar <- function(show, total, after = getOption("morvathen.progressAfter", 1)) {
  if (!isTRUE(show) || !(total > 0)) {
    return(list(active = FALSE, update = function(done) invisible(),
                close = function() invisible()))
  }
  start <- Sys.time()
  bar <- NULL
  list(active = TRUE,
       update = function(done) {
         if (is.null(bar)) {
           if (as.numeric(difftime(Sys.time(), start, units = "secs")) < after) {
             return(invisible())
           }
           bar <<- .progressBar(TRUE, total)
         }
         bar$update(done)
       },
       close = function() if (!is.null(bar)) bar$close())
}
