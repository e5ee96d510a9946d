# What the sweeps beside lme4 share: the package from the library given first, lme4, the test
# helpers, the processor's name and a timer per engine. Sourced by lme4_sweep.R and slope_sweep.R.
suppressPackageStartupMessages({
  library(lumexa)
  library(lme4)
})
here <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "..", "tests", "testthat")
for (f in list.files(here, "^helper-.*\\.R$", full.names = TRUE)) source(f)

cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
times <- c(lumexa = 0, lme4 = 0)
timed <- function(which, expr) {
  t0 <- proc.time()[["elapsed"]]
  v <- expr
  times[[which]] <<- times[[which]] + proc.time()[["elapsed"]] - t0
  v
}
