# Records every zl_main result, warning and error of some testthat files, or compares two such
# records with identical(): proof that a refactoring changed no result bit.
#   Rscript scripts/zl-main-record.R record <rlib> <outdir> tests/testthat/test-x.R ...
#   Rscript scripts/zl-main-record.R compare <dir-before> <dir-after>
# The files run with lmx_main (through which the helpers call zl_main) replaced by a recorder;
# fits run in forked children are not seen.
args <- commandArgs(trailingOnly = TRUE)

record <- function(rlib, out, files) {
  .libPaths(c(rlib, .libPaths()))
  suppressPackageStartupMessages({ library(testthat); library(lumexa) })
  dir.create(out, showWarnings = FALSE, recursive = TRUE)
  for (f in files) {
    env <- new.env(parent = globalenv())
    for (h in list.files(dirname(f), "^helper-.*\\.R$", full.names = TRUE)) sys.source(h, envir = env)
    rec <- list()
    env$lmx_main <- function(o) {
      w <- character(0)
      r <- tryCatch(withCallingHandlers(
        .Call("zl_main", o$data, o$known, o$resid, o$G, o$pred, o$opts, PACKAGE = "lumexa"),
        warning = function(c) w <<- c(w, conditionMessage(c))),
        error = function(e) {
          rec[[length(rec) + 1]] <<- list(error = conditionMessage(e), warnings = w)
          stop(e)
        })
      rec[[length(rec) + 1]] <<- list(result = r, warnings = w)
      r
    }
    res <- as.data.frame(testthat::test_file(f, reporter = "silent", env = env, load_helpers = FALSE,
                                             stop_on_failure = FALSE))
    saveRDS(rec, file.path(out, paste0(basename(f), ".rds")))
    cat(basename(f), length(rec), "calls, failed", sum(res$failed) + sum(res$error), "\n")
  }
}

compare <- function(a, b) {
  differ <- 0
  for (f in list.files(a, "\\.rds$")) {
    x <- readRDS(file.path(a, f))
    y <- if (file.exists(file.path(b, f))) readRDS(file.path(b, f)) else NULL
    same <- identical(x, y)
    cat(f, length(x), "calls:", if (same) "identical" else "DIFFERENT", "\n")
    if (!same) {
      differ <- differ + 1
      if (length(x) == length(y)) for (i in seq_along(x)) if (!identical(x[[i]], y[[i]])) {
        cat("  call", i, "\n")
        print(all.equal(x[[i]], y[[i]]))
      }
    }
  }
  quit(status = if (differ > 0) 1 else 0)
}

if (length(args) >= 4 && args[1] == "record") {
  record(args[2], args[3], args[-(1:3)])
} else if (length(args) == 3 && args[1] == "compare") {
  compare(args[2], args[3])
} else {
  stop("usage: record <rlib> <outdir> <test files...> | compare <dir-before> <dir-after>")
}
