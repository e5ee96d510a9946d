# The seeded malformed-input fuzz of tests/testthat/helper-fuzz.R at full size: `count` variants of
# every base model for each seed, each batch in a forked child (two at a time) under a time and a
# memory limit; prints the number of variants per outcome class, then per base, then every fault
# with the mutations that gave it.
#   Rscript bench/fuzz_sweep.R build/plain/rlib [seeds, e.g. 1:4] [count per base and seed] [bases, e.g. main,kr]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
seeds <- if (length(args) >= 2) eval(parse(text = args[2])) else 1:3
count <- if (length(args) >= 3) as.integer(args[3]) else 30L
suppressPackageStartupMessages(library(lumexa))
here <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "..", "tests", "testthat")
for (f in list.files(here, "^helper-.*\\.R$", full.names = TRUE)) source(f)

bases <- fuzz_bases()
if (length(args) >= 4) bases <- bases[strsplit(args[4], ",")[[1]]]
invisible(capture.output(refs <- fuzz_base_refs(bases)))
t0 <- Sys.time()
runs <- lapply(seeds, function(s) {
  v <- fuzz_variants(bases, count, seed = s)
  d <- data.frame(seed = s, base = vapply(v, `[[`, "", "base"), label = vapply(v, `[[`, "", "label"),
                  outcome = fuzz_run(v, bases, refs))
  message(sprintf("seed %d: %d variants, %d faults, %.0f s", s, nrow(d), sum(!d$outcome %in% fuzz_sound),
                  as.numeric(difftime(Sys.time(), t0, units = "secs"))))
  d
})
res <- do.call(rbind, runs)
cat(sprintf("%d variants over %d bases and %d seeds in %.0f s\n\n", nrow(res), length(bases), length(seeds),
            as.numeric(difftime(Sys.time(), t0, units = "secs"))))
res$class <- ifelse(res$outcome %in% fuzz_sound, res$outcome, "FAULT")
print(as.data.frame(table(outcome = res$outcome)), row.names = FALSE)
cat("\n")
print(table(res$base, res$class))
faults <- res[res$class == "FAULT", ]
if (nrow(faults)) {
  cat("\nFaults:\n")
  for (i in seq_len(nrow(faults))) cat(sprintf("seed %d  %s  <-  %s\n", faults$seed[i], faults$outcome[i], faults$label[i]))
}
out <- Sys.getenv("FUZZ_RESULTS")
if (nzchar(out)) saveRDS(res, out)
