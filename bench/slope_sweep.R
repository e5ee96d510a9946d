# The seeded random-slope sweep of tests/testthat/test-slope-sweep.R at a larger count: random
# intercept-and-slope designs (us() and diag(); x in units of 1e-3 to 1e4, near zero, 3 or 40 spreads
# from it or years; skewed subject sizes; slope variances from 0 to large, correlations up to +-1;
# crossed intercepts and missing responses in some), each fitted beside lme4's REML on the same model
# with x centred and in units of its spread, and again with x divided by its unit. Prints every
# failed fit (silent: converge 1 and no warning), a count, the designs whose verdict changes when x
# is divided by its unit, and the seconds lumexa and lme4 took, with the processor.
# The tolerance on the log-likelihood (1e-6 unless given): on covariates far from zero (years) the
# steps wander by about 1e-5 near the optimum (docs/DEVELOPING.md), so 1e-5 reads past them.
#   Rscript bench/slope_sweep.R build/plain/rlib [designs, e.g. 1:400] [tolerance, e.g. 1e-5]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
seeds <- if (length(args) >= 2) eval(parse(text = args[2])) else 1:400
tol <- if (length(args) >= 3) as.numeric(args[3]) else 1e-6
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "sweep_setup.R"))
lme4_fit <- slope_sweep_lme4
lumexa_fit <- slope_sweep_fit
slope_sweep_lme4 <- function(s) timed("lme4", lme4_fit(s))
slope_sweep_fit <- function(s, by = 1) timed("lumexa", lumexa_fit(s, by))

failed <- 0L
silent <- 0L
changed <- 0L
for (seed in seeds) {
  s <- slope_sweep_design(seed)
  v <- slope_sweep_check(s, tol = tol, unit_one = TRUE)
  if (!is.null(v$faults)) {
    failed <- failed + 1L
    silent <- silent + v$silent
    cat(s$what, if (v$silent) "[silent]" else "", ":", paste(v$faults, collapse = "; "), "\n")
  }
  if (!identical(v$verdict, v$verdict_unit_one)) {
    changed <- changed + 1L
    cat("verdict changes in unit 1:", s$what, if (v$verdict) "passes, fails in unit 1" else "fails, passes in unit 1", "\n")
  }
}
cat(sprintf("%d designs: %d failed (%d silent), %d verdicts change when x is divided by its unit (tolerance %g)\n",
            length(seeds), failed, silent, changed, tol))
cat(sprintf("lumexa %.1f s (two fits a design), lme4 %.1f s (elapsed; %s)\n", times[["lumexa"]], times[["lme4"]], cpu))
