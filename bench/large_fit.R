# One whole fit of a large case with the fit's per-iteration trace (a line per iteration with the
# clock time), for fits too long for bench/whole_fit.R's pair of fits per case. Not part of CI.
#
#   Rscript bench/large_fit.R <animals> <workspace words> <threads>
# The random-mating case of bench/whole_fit.R ("randmate <animals>"), the same data and model;
# the package is taken from LUMEXA_LIB (default build/bench-fit/rlib, as bench/whole_fit.sh
# installs it). Run it under `/usr/bin/time -v` for the peak resident size.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 3) stop("usage: Rscript bench/large_fit.R <animals> <workspace words> <threads>")
self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
root <- dirname(dirname(self))
lib <- Sys.getenv("LUMEXA_LIB", file.path(root, "build/bench-fit/rlib"))
.libPaths(c(lib, .libPaths()))
Sys.setenv(WORKSPACE = args[2], LUMEXA_FIT_THREADS = args[3])
# The data and model helpers of bench/whole_fit.R: its text from after the settings of `root`
# up to its worker dispatch (the driver below that is not wanted here).
src <- readLines(file.path(root, "bench/whole_fit.R"))
from <- grep("^root <- ", src)[1] + 1L
to <- grep("^if \\(length\\(args\\) >= 1 && args\\[1\\] == \"--worker\"\\)", src)[1] - 1L
eval(parse(text = src[from:to]))
t0 <- proc.time()
cs <- make_randmate(as.integer(args[1]))
suppressPackageStartupMessages(library(lumexa))
cs$ainv <- ainverse_of(cs)
cat("data and A-inverse:", format(summary(proc.time() - t0)), "\n")
o <- lumexa_objects(cs)
o$opts$trace <- 1L
cat("threads", threads, "workspace", workspace, "start", format(Sys.time(), "%H:%M:%S"), "\n")
t <- system.time(fit <- .Call("zl_main", o$data, o$known, o$resid, o$G, o$pred, o$opts, PACKAGE = "lumexa"))
vp <- fit$vparameters
cat("RESULT fit_s=", t[["elapsed"]], " cpu_s=", t[["user.self"]] + t[["sys.self"]],
    " iterations=", ncol(fit$trace), " converged=", fit$converge,
    " loglik=", format(fit$loglik - fit$nedf / 2 * log(2 * pi), digits = 15),
    " sigma2=", format(fit$sigma2, digits = 8),
    " components=", paste(format(signif(fit$sigma2 * vp[names(vp) != "units!R"], 6)), collapse = "/"), "\n", sep = "")
print(fit$trace)
