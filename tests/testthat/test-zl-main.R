# The fit entry point: hand-over of the records, error paths and their clean-up.

fits <- function(res) is.list(res) && identical(res$ifault, 0L)

rss_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:\\s+(\\d+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE)))
}

test_that("zl_get_core_info returns the engine's version text", {
  info <- .Call("zl_get_core_info", PACKAGE = "lumexa")
  expect_identical(info, "Varoka Version 4.2")
})

test_that("a call with the wrong number of arguments is an R error, not a crash", {
  o <- lmx_objects()
  expect_error(.Call("zl_main", o$data, PACKAGE = "lumexa"), "Incorrect number of arguments")
  expect_error(.Call("zl_main", o$data, o$known, o$resid, o$G, o$pred, o$opts, 1, PACKAGE = "lumexa"),
               "Incorrect number of arguments")
  expect_error(.Call("zl_get_core_info", 1, PACKAGE = "lumexa"), "Incorrect number of arguments")
})

test_that("a main-road model is handed over completely and fitted", {
  o <- lmx_objects()
  expect_true(fits(lmx_main(o)))
})

test_that("an engine fault after the hand-over is an R error with the engine's text and routine", {
  o <- lmx_objects()
  o$opts$workspace <- 1
  msg <- lmx_error(lmx_main(o))
  expect_match(msg, "Insufficient workspace; current workspace is approx", fixed = TRUE)
  expect_match(msg, "Please try increasing the amount available via the workspace option", fixed = TRUE)
})

test_that("the record writers run in the fixed order before the hand-over", {
  o <- lmx_objects(debug = 1L)
  out <- capture.output(res <- lmx_main(o))
  expect_true(fits(res))
  titles <- out[out %in% c("Options", "Data", "MBF", "Formula", "Formula (random)", "Residual")]
  expect_identical(titles, c("Options", "Data", "MBF", "Formula", "Formula (random)", "Formula", "Residual"))
  # The model record is printed last, without a title.
  expect_true(any(grepl("\"mvar_method\"", out)))
  expect_gt(max(grep("\"mvar_method\"", out)), max(which(out == "Residual")))
})

test_that("bad input gives an R error and leaves the next call unharmed", {
  o <- lmx_objects()
  bad <- list(
    character_column = function(o) { o$data$y <- as.character(o$data$y); o },
    residual_column = function(o) { names(o$resid$units[[2]]$model) <- "nowhere"; o },
    options_not_a_list = function(o) { o$opts <- NULL; o },
    unknown_factor = function(o) {
      o$data <- lmx_set_terms(o$data, "fixed", list(Terms.obj = lmx_terms(y ~ Nowhere), Vars = list()))
      o
    })
  expected <- list(character_column = "Data column 1 (y) is neither INT nor REAL")
  for (case in names(bad)) {
    msg <- lmx_error(lmx_main(bad[[case]](o)))
    expect_false(is.na(msg), label = case)
    if (!is.null(expected[[case]])) expect_match(msg, expected[[case]], fixed = TRUE, label = case)
    expect_true(fits(lmx_main(o)), label = paste("after", case))
  }
})

test_that("repeated failing calls release their records, engine objects and R objects", {
  # A model big enough that a leaked copy of its data or records would show.
  o <- lmx_objects(n = 3000)
  # Ample for this model; the default 128 MB workspace would make each call cost its zero-fill.
  o$opts$workspace <- 2e6
  bad <- o
  bad$data$y <- as.character(bad$data$y)
  calls <- function(k) {
    for (i in seq_len(k)) {
      lmx_error(lmx_main(o))    # a whole fit
      lmx_error(lmx_main(bad))  # fails in the layer, before it
    }
  }
  calls(200)  # warm up allocator pools (the malloc mmap threshold settles) and R's caches
  invisible(gc())
  before_rss <- rss_kb()
  before_vcells <- gc()["Vcells", "used"]
  calls(1000)
  invisible(gc())
  after_rss <- rss_kb()
  after_vcells <- gc()["Vcells", "used"]
  # One leaked data copy per call would be 3000 x 5 x 8 bytes = 117 kB, over 100 MB in all.
  expect_lt(after_rss - before_rss, 20000)
  expect_lt(after_vcells - before_vcells, 1e5)
})

test_that("at debug level 2 the engine prints every record but the mbf tables after reading it", {
  # The engine writes its dumps to the process's standard output: run the call in a child R.
  top_dumps <- function(debug) {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    writeLines(c(
      sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
      "suppressPackageStartupMessages(library(lumexa))",
      sprintf("source(%s)", deparse(normalizePath(test_path("helper-objects.R")))),
      sprintf("invisible(lmx_error(lmx_main(lmx_objects(debug = %dL))))", debug)), script)
    out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = FALSE)
    sub("^TYPE\\((.*)\\) \\.\\.\\.$", "\\1", grep("^TYPE\\(.*\\) \\.\\.\\.$", out, value = TRUE))
  }
  expect_identical(top_dumps(2L), c("CONTROL", "DATA", "FORMULA", "FORMULA", "FORMULA", "RESIDUAL", "MODEL"))
  expect_identical(top_dumps(0L), character(0))
})
