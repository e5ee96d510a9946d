# Many fits in one session: the good models of the fuzz (helper-fuzz.R) and the user data sets of
# helper-newuser.R, fitted in one R process in their order and again reversed, and each alone in a
# fresh process; every answer must be the same to the bit. Prints the fits whose answers differ.
#   Rscript bench/newuser_order.R build/plain/rlib
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(lumexa))
here <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "..", "tests", "testthat")
for (f in list.files(here, "^helper-.*\\.R$", full.names = TRUE)) source(f)

models <- function() {
  user <- lapply(nu_scenarios(), function(f) f()$o)
  user$empty_cell$pred <- list(classify = c("A", "B"), vcov = 1L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
  user$split_plot$opts$denDF <- 6L
  c(fuzz_bases(), setNames(user, paste0("user_", names(user))))
}
fit <- function(o) tryCatch(suppressWarnings(lmx_main(o)), error = function(e) conditionMessage(e))
quiet <- function(expr) { capture.output(r <- expr); r }
ms <- quiet(models())
t0 <- Sys.time()
forward <- quiet(lapply(ms, fit))
backward <- quiet(rev(lapply(rev(ms), fit)))
alone <- lapply(names(ms), function(b) {
  f <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(args[1])),
               "suppressPackageStartupMessages(library(lumexa))",
               sprintf("for (h in list.files(%s, '^helper-.*[.]R$', full.names = TRUE)) source(h)", deparse(here)),
               sprintf("fit <- %s", paste(deparse(fit), collapse = "\n")),
               sprintf("models <- %s", paste(deparse(models), collapse = "\n")),
               sprintf("invisible(capture.output(r <- fit(models()[[%s]])))", deparse(b)),
               sprintf("saveRDS(r, %s)", deparse(f))), script)
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE, stderr = FALSE)
  if (file.exists(f)) readRDS(f) else "no result"
})
names(alone) <- names(ms)
alone_bad <- names(ms)[!mapply(identical, forward, alone)]
bad <- c(names(ms)[!mapply(identical, forward, backward)], if (length(alone_bad)) paste(alone_bad, "(alone)"))
cat(sprintf("%d fits, forward and reversed in one session and each alone in a fresh process, %.0f s: %d differ\n",
            length(ms), as.numeric(difftime(Sys.time(), t0, units = "secs")), length(bad)))
for (b in bad) cat("differs:", b, "\n")
cat(sprintf("errors: %s\n", paste(names(ms)[vapply(forward, is.character, TRUE)], collapse = ", ")))
