# The random draw's range and variance against the model, the workspace that cannot be had, and
# the equation-order file "EQNORD.BIN" against whatever stands at its name in the working
# directory.

draw_data <- function(n = 60, seed = 4) {
  set.seed(seed)
  df <- data.frame(A = factor(sample(1:9, n, TRUE)), B = factor(sample(1:7, n, TRUE)), x = rnorm(n))
  df$y <- df$x + rnorm(n)
  df
}

# The fit's draw and the warnings it gave, the iteration count's own warning left out.
draw_fit <- function(df, range, variance = 2, seed = 7L) {
  r <- lmx_fit_warnings(lmx_model(df, y ~ x, ~ A + B, draw = range, draw.seed = seed,
                                  draw.variance = variance, maxit = 2L))
  list(draw = r$fit$draw, warnings = grep("not converged", r$msgs, value = TRUE, invert = TRUE))
}

test_that("a draw range against the model's equations: past the last refused, reaching past it cut with a warning", {
  df <- draw_data()
  # The response, the covariate and intercept, the levels of A and B.
  neq <- 1 + 2 + nlevels(df$A) + nlevels(df$B)
  past <- function(low, high) {
    lmx_error(lmx_main(lmx_model(df, y ~ x, ~ A + B, draw = c(low, high), draw.seed = 7L, maxit = 2L)))
  }
  expect_identical(past(neq + 10, neq + 20), sprintf(paste0(
    "Error   : Option draw: the range %d < e <= %d lies past the model's last equation, %d (equation 1 is the ",
    "response), so there is nothing to draw"), neq + 10, neq + 20, neq))
  expect_match(past(neq, neq + 1), sprintf("^Error   : Option draw: the range %d < e <= %d lies past", neq, neq + 1))

  # The last equation alone is a range: entry neq - 1 of the draw (the response has none).
  last <- draw_fit(df, c(neq - 1, neq))
  expect_length(last$warnings, 0)
  expect_true(last$draw[neq - 1] != 0 && is.finite(last$draw[neq - 1]))
  expect_true(all(last$draw[-(neq - 1)] == 0))

  cut <- draw_fit(df, c(10, neq + 25))
  expect_identical(cut$warnings, sprintf(paste0(
    "Warning : Option draw: the range 10 < e <= %d reaches past the model's last equation, %d (equation 1 is ",
    "the response); drawn for 10 < e <= %d"), neq + 25, neq, neq))
  whole <- draw_fit(df, c(10, neq))
  expect_length(whole$warnings, 0)
  expect_identical(cut$draw, whole$draw)
  expect_true(all(whole$draw[10:(neq - 1)] != 0) && all(whole$draw[1:9] == 0))
})

test_that("a draw variance whose deviates overflow is refused; a huge one that stays finite is not", {
  df <- draw_data()
  neq <- 1 + 2 + nlevels(df$A) + nlevels(df$B)
  expect_identical(lmx_error(draw_fit(df, c(1, neq), variance = 1e308)),
                   "Error   : Option draw.variance = 1e+308 gives random draws that are not finite; give a smaller variance")
  # The deviates scale with the square root of the variance, up to the largest that stays finite.
  base <- draw_fit(df, c(1, neq), variance = 2)$draw
  huge <- draw_fit(df, c(1, neq), variance = 1e300)$draw
  expect_true(all(is.finite(huge)))
  expect_equal(huge, sqrt(1e300 / 2) * base, tolerance = 1e-12)
})

test_that("a workspace that cannot be had is refused with its message", {
  df <- draw_data()
  expect_identical(lmx_error(lmx_main(lmx_model(df, y ~ x, ~ A + B, workspace = 4e18))),
                   "Error   : Unable to allocate the requested amount of workspace")
})

# ---- the equation-order file ----

# 1 + 1 + 5060 + 20 equations: above the 5000 from which the order is kept.
order_data <- function(seed) {
  set.seed(seed)
  n <- 5100
  df <- data.frame(G = factor(sample(rep(1:5060, length.out = n))), H = factor(sample(1:20, n, TRUE)))
  df$y <- rnorm(n)
  df
}
order_model <- function(seed) lmx_model(order_data(seed), y ~ 1, ~ G + H, debug = 1L, order.file = 1L, maxit = 1L)

# Fits each model in its own directory, each in a forked child whose standard output (the
# engine's listing) is dropped: the R console lines of the fit, its log-likelihood, its error and
# warnings. A fit that hangs gives NULL.
fit_in_dirs <- function(dirs, models) {
  runs <- lmx_in_children(seq_along(dirs), function(i) {
    setwd(dirs[[i]])
    console <- capture.output(fit <- lmx_main(models[[i]]))
    list(console = console, loglik = fit$loglik)
  }, seconds = 120)
  lapply(runs, function(r) if (!is.null(r)) c(r$value, list(error = r$error, warnings = r$warnings)))
}
order_dir <- function() {
  d <- tempfile("lmx-eqnord")
  dir.create(d)
  normalizePath(d)
}
order_bytes <- function(f) readBin(f, "raw", file.size(f))
not_converged <- function(w) grepl("not converged", w)

test_that("the order file is read back by a later fit of the same equations and replaced when another model wrote it", {
  dirs <- replicate(2, order_dir())
  on.exit(unlink(dirs, recursive = TRUE))
  models <- list(order_model(1), order_model(2))
  first <- fit_in_dirs(dirs, models)
  for (r in first) expect_identical(r$warnings[!not_converged(r$warnings)], character(0))
  file_1 <- order_bytes(file.path(dirs[1], "EQNORD.BIN"))
  file_2 <- order_bytes(file.path(dirs[2], "EQNORD.BIN"))
  # The same sizes: the headers agree, the orders (and the fingerprints) do not.
  expect_identical(file_1[1:36], file_2[1:36])
  expect_false(identical(file_1, file_2))

  # In the first directory a second fit of model 1; in the second one model 1 meets model 2's file.
  again <- fit_in_dirs(dirs, models[c(1, 1)])
  expect_true(" Notice  :  Equation Order retrieved from EQNORD.BIN, written by an earlier fit of the same equations" %in%
                paste0(" ", again[[1]]$console))
  expect_false(any(grepl("last run failed", again[[1]]$console)))
  expect_identical(order_bytes(file.path(dirs[1], "EQNORD.BIN")), file_1)
  expect_true(paste0("Notice  :  EQNORD.BIN does not fit this model: it was written for another model; not used, the ",
                     "order is formed afresh and replaces it") %in% again[[2]]$console)
  expect_false(any(grepl("retrieved", again[[2]]$console)))
  expect_identical(order_bytes(file.path(dirs[2], "EQNORD.BIN")), file_1)
  expect_equal(again[[2]]$loglik, first[[1]]$loglik, tolerance = 1e-10)
  expect_equal(again[[1]]$loglik, first[[1]]$loglik, tolerance = 1e-10)
})

test_that("whatever the fit did not write stays at the name untouched, with a warning, and the fit goes on", {
  other_file <- local({
    d <- order_dir()
    on.exit(unlink(d, recursive = TRUE))
    fit_in_dirs(list(d), list(order_model(2)))
    order_bytes(file.path(d, "EQNORD.BIN"))
  })
  outside <- order_dir()
  on.exit(unlink(outside, recursive = TRUE), add = TRUE)
  tail <- ": left alone; the order is formed afresh and not kept"
  cases <- list(
    list(label = "an empty directory", make = function() dir.create("EQNORD.BIN"), what = "is a directory"),
    list(label = "a directory with a file", what = "is a directory",
         make = function() { dir.create("EQNORD.BIN"); writeLines("kept", "EQNORD.BIN/notes") }),
    list(label = "a link to nothing", what = "is a symbolic link",
         make = function() file.symlink(file.path(outside, "target"), "EQNORD.BIN")),
    list(label = "a link to a file", what = "is a symbolic link",
         make = function() { writeLines("mine", file.path(outside, "mine")); file.symlink(file.path(outside, "mine"), "EQNORD.BIN") }),
    list(label = "a FIFO", what = "is a FIFO", make = function() system2("mkfifo", "EQNORD.BIN")),
    list(label = "a text file", what = "is not an equation-order file written by a fit",
         make = function() writeLines("my notes", "EQNORD.BIN")),
    list(label = "another model's file that no one may read", what = "is a file that no one may read",
         make = function() { writeBin(other_file, "EQNORD.BIN"); Sys.chmod("EQNORD.BIN", "000") }),
    list(label = "another model's read-only file", what = "does not fit this model (it was written for another model) and is read-only",
         make = function() { writeBin(other_file, "EQNORD.BIN"); Sys.chmod("EQNORD.BIN", "444") }))
  # What stands at a path: its kind, mode, link target and contents.
  state_of <- function(p) {
    info <- file.info(p, extra_cols = FALSE)
    link <- Sys.readlink(p)
    if (nzchar(link)) return(paste("link", link))
    if (is.na(info$size)) return("nothing")
    if (isTRUE(info$isdir)) return(paste(c("dir", list.files(p, all.files = TRUE, no.. = TRUE)), collapse = " "))
    kind <- system2("stat", c("-c", "%F", shQuote(p)), stdout = TRUE)
    mode <- format(info$mode)
    if (kind != "regular file" && kind != "regular empty file") return(paste(kind, mode))
    Sys.chmod(p, "600")
    bytes <- paste(order_bytes(p), collapse = "")
    Sys.chmod(p, mode)
    paste("file", mode, bytes)
  }
  dirs <- replicate(length(cases), order_dir())
  on.exit(unlink(dirs, recursive = TRUE), add = TRUE)
  before <- character(length(cases))
  old <- getwd()
  for (i in seq_along(cases)) {
    setwd(dirs[i])
    cases[[i]]$make()
    before[i] <- state_of("EQNORD.BIN")
    setwd(old)
  }
  outside_before <- list.files(outside)
  runs <- fit_in_dirs(dirs, rep(list(order_model(1)), length(cases)))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    r <- runs[[i]]
    expect_false(is.null(r), label = cs$label)
    expect_identical(r$warnings[!not_converged(r$warnings)], paste0("Warning : EQNORD.BIN ", cs$what, tail),
                     label = cs$label)
    expect_true(is.finite(r$loglik), label = cs$label)
    expect_identical(state_of(file.path(dirs[i], "EQNORD.BIN")), before[i], label = cs$label)
    expect_identical(list.files(dirs[i], all.files = TRUE, no.. = TRUE), "EQNORD.BIN", label = cs$label)
  }
  expect_identical(list.files(outside), outside_before)
})
