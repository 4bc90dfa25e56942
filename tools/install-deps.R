# Installs the R packages that the given job needs and that are missing:
# Debian's prebuilt r-cran-* packages when running as root on Debian, and the
# configured R repository for whatever is still missing after that.
#   Rscript tools/install-deps.R [build|test|check|bench|vignette]
args <- commandArgs(trailingOnly = TRUE)
job <- if (length(args)) args[[1]] else "test"

needs <- list(
  build = c("Rcpp", "RcppArmadillo", "ape", "coda"),
  test = c("Rcpp", "RcppArmadillo", "ape", "coda", "testthat", "withr", "expm", "Rmpfr",
           "phytools", "future", "future.callr", "progressr"),
  check = c("Rcpp", "RcppArmadillo", "ape", "coda", "testthat", "withr", "expm", "Rmpfr",
            "roxygen2", "knitr", "rmarkdown", "phytools"),
  vignette = c("Rcpp", "RcppArmadillo", "ape", "coda", "knitr", "rmarkdown"),
  bench = c("Rcpp", "RcppArmadillo", "ape", "coda", "phytools", "expm", "diversitree", "castor",
            "future", "future.callr", "progressr")
)
wanted <- needs[[job]]
if (is.null(wanted)) stop("unknown job '", job, "'; use one of ", paste(names(needs), collapse = ", "))

missing_pkgs <- function(p) p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)]

todo <- missing_pkgs(wanted)
is_root <- identical(Sys.info()[["effective_user"]], "root")
if (length(todo) && is_root && nzchar(Sys.which("apt-get"))) {
  debs <- paste0("r-cran-", tolower(todo))
  message("installing from Debian: ", paste(debs, collapse = " "))
  env <- "DEBIAN_FRONTEND=noninteractive"
  system2("apt-get", "update", stdout = FALSE, stderr = FALSE, env = env)
  # Install one by one so that a package Debian lacks does not stop the rest.
  for (d in debs) {
    system2("apt-get", c("install", "-y", "--no-install-recommends", d),
            stdout = FALSE, stderr = FALSE, env = env)
  }
  todo <- missing_pkgs(wanted)
}
if (length(todo)) {
  message("installing from the R repository: ", paste(todo, collapse = " "))
  lib <- .libPaths()[[1]]
  utils::install.packages(todo, lib = lib, Ncpus = max(1L, parallel::detectCores() - 1L))
  todo <- missing_pkgs(wanted)
}
if (job %in% c("check", "vignette") && !nzchar(Sys.which("pandoc")) && is_root &&
    nzchar(Sys.which("apt-get"))) {
  system2("apt-get", c("install", "-y", "--no-install-recommends", "pandoc"),
          stdout = FALSE, stderr = FALSE, env = "DEBIAN_FRONTEND=noninteractive")
}
if (length(todo)) stop("could not install: ", paste(todo, collapse = ", "))
