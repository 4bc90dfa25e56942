# Interrupts (Ctrl-C / Esc) of long runs, in a child R session: the run ends
# with an interrupt condition, R's random state is consistent, and the session
# works on.

# The child's script: four long runs, each announced by a line "ready <k>" in
# `status` and ended by the parent's SIGINT; what it finds goes to the same
# file as lines "<key> <value>", and "done" ends it.
interruptScript <- function(status) {
  sprintf('
.libPaths(%s)
suppressPackageStartupMessages(library(morvathen))
status <- %s
say <- function(...) cat(paste(...), "\\n", file = status, append = TRUE)
say("pid", Sys.getpid())
trees <- exampleTrees[1:5]
x <- exampleTrait
long <- function(k, code, announce = TRUE) {
  tryCatch({
    if (announce) say("ready", k)
    code
    say("finished", k)
  }, interrupt = function(e) say("interrupted", k))
}
short <- function(...) sampleRates(trees, x, iterations = 300, burnIn = 0, thin = 1, ...)$chains

# 1. One chain on the session stream: the stream stands where the run stopped.
# (Ready once the chain runs: the set-up before it draws nothing, and takes
# longer than the parent waits under a sanitizer on a busy machine.)
ns <- asNamespace("morvathen")
trace(".runChain", where = ns, tracer = quote(say("ready", 1)), print = FALSE)
set.seed(1)
before <- .Random.seed
long(1, sampleRates(trees, x, iterations = 1e8, burnIn = 0, thin = 1000), announce = FALSE)
after <- .Random.seed
untrace(".runChain", where = ns)
say("moved1", !identical(after, before))
a <- short()
.Random.seed <- after
say("continues1", identical(short(), a))

# 2. Two chains: the session state is as before the run.
before <- .Random.seed
long(2, sampleRates(trees, x, iterations = 1e8, burnIn = 0, thin = 1000, chains = 2, seed = 3))
say("kept2", identical(.Random.seed, before), RNGkind()[1] == "Mersenne-Twister")

# 3. Mappings: the stream stands after the last mapping drawn.
before <- .Random.seed
long(3, simulateMappings(trees[[1]], x, c(0.4, 0.6), nsim = 1e6))
after <- .Random.seed
say("moved3", !identical(after, before))
m <- simulateMappings(trees[[1]], x, c(0.4, 0.6), nsim = 3)
.Random.seed <- after
say("continues3", identical(simulateMappings(trees[[1]], x, c(0.4, 0.6), nsim = 3), m))

# 4. A cluster: the session goes on.  An interrupt while the workers were
# busy leaves the cluster owing results, which the next run says (one that
# fell between two rounds leaves it in step, and the next run works).
cl <- parallel::makeCluster(2)
before <- .Random.seed
long(4, sampleRates(trees, x, iterations = 1e8, burnIn = 0, thin = 1000, chains = 2, seed = 3,
                    cluster = cl))
say("kept4", identical(.Random.seed, before))
again <- tryCatch(short(chains = 2, seed = 4, cluster = cl), error = conditionMessage)
say("next4", if (identical(again, short(chains = 2, seed = 4))) "works" else
    if (is.character(again) && grepl("returned results of an earlier call", again)) "stale" else
    "fails")
parallel::stopCluster(cl)
say("runif", runif(1) >= 0)
say("done")
', paste(deparse(.libPaths()), collapse = ""), deparse(status))
}

# The lines of `status` once `pattern` is among them (NULL after `timeout` s).
waitFor <- function(status, pattern, timeout = 60) {
  end <- Sys.time() + timeout
  repeat {
    lines <- if (file.exists(status)) trimws(readLines(status, warn = FALSE)) else character(0)
    if (any(grepl(pattern, lines))) return(lines)
    if (Sys.time() > end) return(NULL)
    Sys.sleep(0.05)
  }
}

test_that("interrupted runs end with an interrupt condition and the session works on", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  status <- file.path(dir, "status")
  script <- file.path(dir, "child.R")
  writeLines(interruptScript(status), script)
  log <- file.path(dir, "log")
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), stdout = log,
          stderr = log, wait = FALSE)
  lines <- waitFor(status, "^pid ")
  expect_false(is.null(lines), info = "the child did not start")
  if (is.null(lines)) return()
  pid <- as.integer(sub("^pid ", "", grep("^pid ", lines, value = TRUE)))
  on.exit(if (!any(grepl("^done", readLines(status)))) tools::pskill(pid, tools::SIGKILL),
          add = TRUE, after = FALSE)
  for (k in 1:4) {
    lines <- waitFor(status, paste0("^ready ", k, "$"))
    expect_false(is.null(lines), info = paste("phase", k, "did not start"))
    if (is.null(lines)) break
    Sys.sleep(0.3)
    tools::pskill(pid, tools::SIGINT)
  }
  lines <- waitFor(status, "^done$")
  expect_false(is.null(lines), info = paste(readLines(log), collapse = "\n"))
  results <- paste(lines, collapse = "\n")
  for (k in 1:4) expect_match(results, paste0("interrupted ", k), fixed = TRUE)
  expect_no_match(results, "finished", fixed = TRUE)
  for (key in c("moved1", "continues1", "kept2", "moved3", "continues3", "kept4", "runif")) {
    expect_match(results, paste0(key, " TRUE"), fixed = TRUE)
  }
  expect_match(results, "next4 (stale|works)")
  expect_match(results, "kept2 TRUE TRUE", fixed = TRUE)
})
