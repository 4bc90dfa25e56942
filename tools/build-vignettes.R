# Renders the vignettes with the package installed in .lib, into inst/doc,
# where the next R CMD INSTALL of the source directory picks them up (with
# their index, so that vignette("morvathen") finds them).
#   Rscript tools/build-vignettes.R [library]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args)) args[[1]] else ".lib", mustWork = TRUE)
.libPaths(c(lib, .libPaths()))
missing <- c("knitr", "rmarkdown")[!vapply(c("knitr", "rmarkdown"), requireNamespace,
                                          logical(1), quietly = TRUE)]
if (length(missing)) {
  stop("the vignettes need the R packages ", paste(missing, collapse = " and "),
       ": run 'Rscript tools/install-deps.R vignette'", call. = FALSE)
}
if (!rmarkdown::pandoc_available("1.12.3")) {
  stop("the vignettes need pandoc (Debian: apt-get install pandoc); ",
       "'make lib' installs the package without them", call. = FALSE)
}
out <- file.path("inst", "doc")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
for (source in list.files("vignettes", pattern = "[.]Rmd$", full.names = TRUE)) {
  # Built from a copy beside the outputs, so that nothing is written into
  # vignettes/ (the tangled code lands next to its source).
  copy <- file.path(out, basename(source))
  file.copy(source, copy, overwrite = TRUE)
  tools::buildVignette(copy, dir = out, quiet = TRUE)
  cat("built", file.path(out, sub("[.]Rmd$", ".html", basename(source))), "\n")
}
