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
  # Each seed's classes as it ends, so that a sweep cut short still tells what it ran.
  cls <- table(factor(d$outcome, c(fuzz_sound, setdiff(unique(d$outcome), fuzz_sound))))
  message(sprintf("seed %d: %d variants, %d faults, %.0f s [%s]", s, nrow(d), sum(!d$outcome %in% fuzz_sound),
                  as.numeric(difftime(Sys.time(), t0, units = "secs")), paste(names(cls), cls, sep = ": ", collapse = "; ")))
  d
})
res <- do.call(rbind, runs)
# The answer of a good base must not depend on the fits before it: each seed fits the bases in a
# shuffled order in one child, and a sample of bases is fitted alone in a fresh process; both must
# give the bits of `refs`.
order_faults <- unlist(lapply(seeds, function(s) {
  bad <- fuzz_order_faults(bases, refs, s)
  if (length(bad)) paste("seed", s, "order: changes", paste(bad, collapse = ", ")) else character(0)
}))
set.seed(seeds[1])
alone <- sample(names(bases), min(length(bases), 2 * length(seeds)))
fresh <- function(b) {
  f <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(args[1])),
               "suppressPackageStartupMessages(library(lumexa))",
               sprintf("for (h in list.files(%s, '^helper-.*[.]R$', full.names = TRUE)) source(h)", deparse(here)),
               sprintf("invisible(capture.output(r <- fuzz_call(fuzz_bases()[[%s]])$r))", deparse(b)),
               sprintf("saveRDS(r, %s)", deparse(f))), script)
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE, stderr = FALSE)
  file.exists(f) && identical(readRDS(f), refs[[b]])
}
alone_bad <- alone[!vapply(alone, fresh, TRUE)]
order_faults <- c(order_faults, if (length(alone_bad)) paste("alone in a fresh process: differs", alone_bad))
cat(sprintf("Order: %d seeds of shuffled bases, %d bases alone in a fresh process, %d faults\n\n", length(seeds),
            length(alone), length(order_faults)))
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
for (f in order_faults) cat(f, "\n")
out <- Sys.getenv("FUZZ_RESULTS")
if (nzchar(out)) saveRDS(res, out)
