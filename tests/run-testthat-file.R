# Runs testthat files against the package installed in the library given first, each file as
# its own test_file() call in this one R process. Exits non-zero if any file failed.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages({
  library(testthat)
  library(lumexa)
})
ok <- vapply(args[-1], function(path) {
  res <- as.data.frame(testthat::test_file(path, reporter = "summary", stop_on_failure = FALSE))
  passed <- nrow(res) > 0 && sum(res$failed) + sum(res$error) == 0
  cat(sprintf("=== %s: %s\n", basename(path), if (passed) "passed" else "FAILED"))
  passed
}, logical(1))
if (length(ok) == 0 || !all(ok)) quit(status = 1)
