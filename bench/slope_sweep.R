# The seeded random-slope sweep of tests/testthat/test-slope-sweep.R at a larger count: random
# intercept-and-slope designs (diag(), or the unstructured pair as us(), chol(), ante() or corgh(),
# all four beside lme4's (1 + x | g); x in units of 1e-3 to 1e4, near zero, 3 or 40 spreads from it
# or years; skewed subject sizes; slope variances from 0 to large, correlations up to +-1; crossed
# intercepts and missing responses in some), each fitted beside lme4's REML on the same model with
# x centred and in units of its spread, and again with x divided by its unit. Prints every failed
# fit (silent: converge 1 and no warning) with the unit-1 fit's faults, the fits that fail under
# the same warning in both units (passes of the check, listed for the engine's work), the designs
# whose verdict changes when x is divided by its unit, counts by kind, and the seconds lumexa and
# lme4 took, with the processor.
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

kinds <- c("us", "chol", "ante", "corgh", "diag")
tally <- matrix(0L, 5, length(kinds), dimnames = list(c("designs", "failed", "silent", "named", "changed"), kinds))
for (seed in seeds) {
  s <- slope_sweep_design(seed)
  v <- slope_sweep_check(s, tol = tol, unit_one = TRUE)
  tally["designs", s$kind] <- tally["designs", s$kind] + 1L
  if (!is.null(v$faults)) {
    tally["failed", s$kind] <- tally["failed", s$kind] + 1L
    tally["silent", s$kind] <- tally["silent", s$kind] + v$silent
    cat(s$what, if (v$silent) "[silent]" else "", ":", paste(v$faults, collapse = "; "),
        "|| unit 1:", if (is.null(v$unit_one_faults)) "passes" else paste(v$unit_one_faults, collapse = "; "), "\n")
  }
  if (!is.null(v$named)) {
    tally["named", s$kind] <- tally["named", s$kind] + 1L
    cat("fails alike in unit 1:", s$what, ":", paste(v$named, collapse = "; "), "\n")
  }
  if (!identical(v$verdict, v$verdict_unit_one)) {
    tally["changed", s$kind] <- tally["changed", s$kind] + 1L
    cat("verdict changes in unit 1:", s$what, if (v$verdict) "passes, fails in unit 1" else "fails, passes in unit 1", "\n")
  }
}
cat(sprintf("%d designs: %d failed (%d silent), %d fail alike in unit 1, %d verdicts change when x is divided by its unit (tolerance %g)\n",
            length(seeds), sum(tally["failed", ]), sum(tally["silent", ]), sum(tally["named", ]),
            sum(tally["changed", ]), tol))
print(tally)
cat(sprintf("lumexa %.1f s (two fits a design), lme4 %.1f s (elapsed; %s)\n", times[["lumexa"]], times[["lme4"]], cpu))
