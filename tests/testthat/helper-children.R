# Runs fun(x) for every x in a forked child of its own (as parallel::mclapply does) and collects
# what each returned: list(value, error, warnings). A child that has not finished within `seconds`
# is killed and gives NULL, so a fit that hangs or loops fails its test instead of blocking the run.
lmx_in_children <- function(xs, fun, seconds = 150) {
  jobs <- lapply(xs, function(x) parallel::mcparallel({
    warns <- character(0)
    out <- withCallingHandlers(
      tryCatch(list(value = fun(x), error = NA_character_),
               error = function(e) list(value = NULL, error = conditionMessage(e))),
      warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    c(out, list(warnings = warns))
  }, silent = TRUE))
  pids <- vapply(jobs, function(j) j$pid, integer(1))
  results <- vector("list", length(jobs))
  deadline <- Sys.time() + seconds
  pending <- seq_along(jobs)
  while (length(pending) > 0 && Sys.time() < deadline) {
    got <- parallel::mccollect(jobs[pending], wait = FALSE, timeout = 1)
    for (nm in names(got)) {
      i <- match(as.integer(nm), pids)
      results[i] <- list(got[[nm]])
      pending <- setdiff(pending, i)
    }
  }
  for (i in pending) {
    tools::pskill(pids[i], tools::SIGKILL)
    parallel::mccollect(jobs[i], wait = TRUE)
  }
  results
}

# The number of threads of this process, NA where /proc does not tell.
lmx_process_threads <- function() {
  if (!dir.exists("/proc/self/task")) return(NA_integer_)
  length(list.files("/proc/self/task"))
}

# Runs `lines` (R code) in a fresh Rscript, in the current directory, with the package and the
# object builders loaded, and gives back what it printed: R's console in an Rscript is its standard
# output, which `stdout = TRUE` returns by lines (standard error too unless `stderr` is FALSE, when
# it is dropped).
lmx_rscript <- local({
  # Found now, while the working directory is the tests' own (a child R that sources this file
  # has no use for them).
  helpers <- normalizePath(c("helper-objects.R", "helper-models.R"), mustWork = FALSE)
  function(lines, stderr = TRUE) {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    writeLines(c(
      sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
      "suppressPackageStartupMessages(library(lumexa))",
      sprintf("for (f in %s) source(f)", paste(deparse(helpers), collapse = "")),
      lines), script)
    system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = stderr)
  }
})
