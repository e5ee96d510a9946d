# Runs one testthat file against the package installed in the library given first.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages({
  library(testthat)
  library(lumexa)
})
res <- as.data.frame(testthat::test_file(args[2], reporter = "summary", stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
if (failed > 0 || nrow(res) == 0) quit(status = 1)
