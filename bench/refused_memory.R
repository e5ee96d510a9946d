# Peak memory of a request on a model with many fixed levels: y ~ F with `levels` levels, two
# records a level, a random Block term. `request` is one of
#   none     the fit alone
#   kr       Kenward-Roger degrees of freedom (denDF = 6)
#   predict  predictions over F with their variance matrix and SEDs
#   cfixed   the inverse coefficient matrix of the fixed effects returned to R
# Prints the answer (error text or warnings) and the growth of the peak resident size during the
# call over the size before it; run it under /usr/bin/time -v for the process as a whole.
#   Rscript bench/refused_memory.R build/plain/rlib kr 300000 [workspace words, default 16e6]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
request <- args[2]
n_levels <- as.numeric(args[3])
workspace <- if (length(args) >= 4) as.numeric(args[4]) else 16e6
suppressPackageStartupMessages(library(lumexa))
here <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "..", "tests", "testthat")
for (f in list.files(here, "^helper-.*\\.R$", full.names = TRUE)) source(f)

o <- lmx_many_levels_objects(n_levels)
o$opts[c("workspace", "pworkspace")] <- list(workspace, workspace)
switch(request,
  none = NULL,
  kr = o$opts$denDF <- 6L,
  predict = o$pred <- list(classify = "F", vcov = 1L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L),
  cfixed = o$opts$Cfixed <- TRUE,
  stop("unknown request ", request))
status <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub(".*:\\s+(\\d+) kB$", "\\1", line)) / 1024
}
invisible(gc())
cat("5", file = "/proc/self/clear_refs")
before <- status("VmRSS")
t0 <- proc.time()[["elapsed"]]
r <- fuzz_call(o)
cat(sprintf("%s, %g fixed levels, workspace %g words (%.0f MB)\n", request, n_levels, workspace, workspace * 8 / 1e6))
cat(if (inherits(r$r, "fuzz_error")) paste("error:", r$r) else sprintf("result: converge %d, warned %s", r$r$converge, r$warned), "\n")
cat(sprintf("peak growth during the call %.0f MB (resident before %.0f MB), %.1f s\n", status("VmHWM") - before, before,
            proc.time()[["elapsed"]] - t0))
