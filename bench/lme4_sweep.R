# The seeded sweep of tests/testthat/test-lme4-sweep.R at a larger count: random crossed and nested
# designs (small and large), and crossed designs whose interaction is absent in truth in the
# layouts users bring (A and B of 10 to 240 levels, 300 to 1 500 records, covariates in their
# units), each fitted with 0 and 4 cycles after convergence beside lme4's REML. Prints every
# failed fit, a count per part, and the seconds lumexa and lme4 took, with the processor.
#   Rscript bench/lme4_sweep.R build/plain/rlib [small designs, e.g. 1:300] [large, e.g. 1:100]
#     [no-interaction designs, e.g. 1:100]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
seq_arg <- function(i, default) if (length(args) >= i) eval(parse(text = args[i])) else default
small <- seq_arg(2, 1:300)
large <- seq_arg(3, 1:100)
null <- seq_arg(4, 1:100)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "sweep_setup.R"))
# The helpers' fits, timed.
lme4_fit <- sweep_lme4
lumexa_fit <- sweep_lumexa
sweep_lme4 <- function(s) timed("lme4", lme4_fit(s))
sweep_lumexa <- function(s, extra = 0L) timed("lumexa", lumexa_fit(s, extra))

run_part <- function(name, designs, max_ab = NULL) {
  bad <- 0L
  fits <- 0L
  for (s in designs) {
    r <- sweep_compare(s, extras = c(0L, 4L), max_ab = max_ab)
    fits <- fits + 2L
    if (!is.null(r)) {
      bad <- bad + length(r)
      cat(r, sep = "\n")
    }
  }
  cat(sprintf("%-40s %5d fits, %4d failed\n", name, fits, bad))
  bad
}

null_design <- function(seed) {
  set.seed(1000 + seed)
  nA <- sample(c(10, 30, 100, 240), 1)
  nB <- sample(c(10, 30, 100, 240), 1)
  n <- sample(c(300, 500, 1000, 1500), 1)
  sweep_null_interaction(seed, nA, nB, n, sample(0:3, 1))
}

bad <- run_part("small random designs", lapply(small, sweep_design)) +
  run_part("large random designs", lapply(large, sweep_design, large = TRUE)) +
  run_part("crossed designs without an interaction", lapply(null, null_design), max_ab = 1e-5)
cat(sprintf("lumexa %.1f s, lme4 %.1f s (elapsed, all fits; %s)\n", times[["lumexa"]], times[["lme4"]], cpu))
cat(sprintf("%d failed\n", bad))
