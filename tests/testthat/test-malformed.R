# Objects whose parts disagree with one another, values out of range, fits that leave the finite
# range and requests larger than the workspace: each ends with a message that names the cause, never
# with a crash, a converged fit or a result holding NaN.

test_that("objects that disagree with each other or hold values out of range are refused before the fit", {
  base <- lmx_objects()
  mk <- lmx_marker_objects()
  G <- function(f) function(o) { o$G$Block <- f(o$G$Block); o }
  lv <- function(which, term, value) function(o) {
    mt <- attr(o$data, "model.terms")
    mt[[which]]$Vars[[term]]$Lvls <- value
    attr(o$data, "model.terms") <- mt
    o
  }
  marker <- function(f) function(o) { o$known$mef$K <- f(o$known$mef$K); o }
  scale <- function(s) marker(function(M) { attr(M, "scale") <- s; M })
  cases <- list(
    # The engine read the records through a table this section does not have: a segfault.
    list(base, function(o) { o$resid$units[[2]] <- NULL; o }, "Residual section units has no dimension\n"),
    # Every trait-wise table was sized by the length of the list: gigabytes for a long one.
    list(base, function(o) { attr(o$data, "traits")$lhs <- c("y", "y"); o }, "The response y is named more than once\n"),
    list(base, function(o) { o$opts$maxit <- 0L; o }, "Option maxit must be at least 1\n"),
    list(base, function(o) { o$opts$maxit <- -1L; o }, "Option maxit must be at least 1\n"),
    list(base, G(function(g) { g$variance[c("initial", "con")] <- list(c(Block = -0.5), "F"); g }),
         "The initial value of Block is negative; a variance held fixed (F) must not be negative\n"),
    # Any other constraint letter was read as no constraint at all.
    list(base, G(function(g) { g$variance$con <- "Z"; g }),
         "The constraint letter of Block must be one of P, ?, U, F, C, S and B\n"),
    list(base, G(function(g) { g$variance$con <- NA_character_; g }),
         "The constraint letter of Block must be one of P, ?, U, F, C, S and B\n"),
    list(base, function(o) { o$resid$units[[1]]$con <- ""; o },
         "The constraint letter of units!R must be one of P, ?, U, F, C, S and B\n"),
    # A negative step left NaN in the results without a word.
    list(base, function(o) { o$opts$step.size <- -1; o },
         "Option step.size must be a positive number, or 0 or NA for the default\n"),
    list(base, function(o) { o$opts$step.size <- Inf; o },
         "Option step.size must be a positive number, or 0 or NA for the default\n"),
    list(base, G(function(g) { g$variance$size <- 5L; g }), "G list entry Block has size 5 but its term has 12 levels\n"),
    list(base, G(function(g) { g$variance$size <- NA_integer_; g }),
         "The size of G list entry Block must be a count of at least 1\n"),
    # The term's label was gone, so its G entry (and the term) were left out without a word.
    list(base, function(o) { attr(o$data, "model.terms")$random$Terms.obj <- lmx_terms(~ 1); o },
         "The G list entry Block names no random term of the model\n"),
    list(base, function(o) { o$G$Plot <- o$G$Block; o }, "The G list entry Plot names no random term of the model\n"),
    list(base, function(o) { names(o$G) <- ""; o }, "Every G list entry needs a name\n"),
    list(base, lv("fixed", "Site", c("A", "B", "C", "A", "B", "C")), "The levels of Site repeat the level A\n"),
    list(base, lv("random", "Block", as.character(c(1:11, 11))), "The levels of Block repeat the level 11\n"),
    list(mk, marker(function(M) { M[2, 3] <- Inf; M }), "Marker-effect matrix K holds an NA, NaN or infinite value\n"),
    list(mk, marker(function(M) { M[5, 1] <- NaN; M }), "Marker-effect matrix K holds an NA, NaN or infinite value\n"),
    list(mk, marker(function(M) { M[1, 1] <- NA; M }), "Marker-effect matrix K holds an NA, NaN or infinite value\n"),
    list(mk, scale(0), "The scale of marker-effect matrix K must be a positive number\n"),
    list(mk, scale(Inf), "The scale of marker-effect matrix K must be a positive number\n"),
    list(mk, scale(-1), "The scale of marker-effect matrix K must be a positive number\n"),
    list(mk, scale(NA_real_), "The scale of marker-effect matrix K must be a positive number\n"))
  for (k in seq_along(cases)) {
    o <- cases[[k]][[2]](cases[[k]][[1]])
    expect_identical(lmx_error(lmx_main(o)), cases[[k]][[3]], info = k)
  }
})

test_that("the checks leave valid models alone", {
  # A fixed positive ratio, a negative start of an unconstrained parameter, a fixed zero variance.
  o <- lmx_objects()
  o$G$Block$variance[c("initial", "con")] <- list(c(Block = 0.3), "F")
  fit <- lmx_main(o)
  expect_identical(fit$converge, 1L)
  expect_equal(unname(fit$vparameters[1]), 0.3)
  mk <- lmx_main(lmx_marker_objects())
  expect_identical(mk$converge, 1L)
  expect_true(all(is.finite(mk$meff$Block)))
})

test_that("a fit whose likelihood or residual variance leaves the finite range stops with its cause", {
  # Response values whose squares overflow, and a response that the fixed effects fit exactly (a
  # constant) under a known structure held fixed: converged Inf / NaN / negative sigma2 before.
  cases <- list(
    huge = function() { o <- lmx_objects(); o$data$y <- o$data$y * 1e160; o },
    exact = function() { o <- lmx_known_objects(); o$data$y <- 3; o },
    constant = function() { o <- lmx_objects(); o$data$y <- rep(c(1, 2, 4), each = 20); o })
  runs <- lmx_in_children(names(cases), function(nm) lmx_main(cases[[nm]]()), seconds = 60)
  for (i in seq_along(cases)) {
    r <- runs[[i]]
    expect_false(is.null(r), label = names(cases)[i])
    if (is.null(r)) next
    if (is.na(r$error)) {
      # A result is only acceptable as a finite fit.
      expect_true(is.finite(r$value$loglik) && r$value$sigma2 >= 0, label = names(cases)[i])
    } else {
      expect_true(grepl("The fit was stopped in iteration [0-9]+: the (log-likelihood|residual variance sigma2) is",
                        r$error) || grepl("singularit", r$error), label = r$error)
    }
  }
  expect_match(runs[[1]]$error, "The fit was stopped in iteration 1: the log-likelihood is NaN", fixed = TRUE)
})

# The growth of this process's peak resident size (MB) while fun() runs, with what it said: its
# error, or its console lines and warnings.
peak_growth <- function(fun) {
  status <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub(".*:\\s+(\\d+) kB$", "\\1", line)) / 1024
  }
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")  # the peak starts again from the present size
  before <- status("VmRSS")
  said <- character(0)
  err <- lmx_error(said <- capture.output(fit <- lmx_main_noted(fun())))
  list(error = err, said = c(said, if (is.na(err)) attr(fit, "warnings")), fit = if (is.na(err)) fit,
       peak = status("VmHWM") - before)
}

test_that("a Kenward-Roger request larger than the workspace is declined before anything is allocated", {
  skip_if_not(file.exists("/proc/self/clear_refs"))
  # 10000 fixed levels: the derivative area alone would be 3 d(d+1)/2 words, about 1.2 GB; the
  # workspace is 32 MB and refuses the model itself.
  o <- lmx_many_levels_objects(10000)
  o$opts$workspace <- 4e6
  runs <- lmx_in_children(c(6L, 1L), function(den) peak_growth(function() { o$opts$denDF <- den; o }), seconds = 120)
  for (r in runs) {
    expect_false(is.null(r))
    if (is.null(r)) next
    expect_true(is.na(r$error))
    expect_match(r$value$error, "Insufficient workspace; current workspace is approx 32.0000 Mb", fixed = TRUE)
    # Within the workspace and a margin for the data, records and term table.
    expect_lt(r$value$peak, 32 + 150)
  }
})

test_that("requests on a model that fits its workspace are declined within it when they do not", {
  skip_if_not(file.exists("/proc/self/clear_refs"))
  # 800 fixed levels fit in 1.2e6 words (9.6 MB); the Kenward-Roger matrix (d(d+1)/2 words and its
  # derivatives) and a prediction table over the levels with its variance matrix and SEDs do not.
  o <- lmx_many_levels_objects(800)
  o$opts[c("workspace", "pworkspace")] <- list(1.2e6, 1.2e6)
  requests <- list(
    none = function() o,
    kr = function() { o$opts$denDF <- 6L; o },
    predict = function() {
      o$pred <- list(classify = "F", vcov = 1L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
      o
    })
  runs <- lmx_in_children(names(requests), function(nm) peak_growth(requests[[nm]]), seconds = 120)
  names(runs) <- names(requests)
  for (nm in names(runs)) {
    r <- runs[[nm]]$value
    expect_false(is.null(r), label = nm)
    if (is.null(r)) next
    expect_true(is.na(r$error), label = nm)
    expect_identical(r$fit$converge, 1L, label = nm)
    # The fit's own peak and the workspace bound the request's.
    expect_lt(r$peak, runs$none$value$peak + 9.6 + 20, label = nm)
  }
  expect_true(any(grepl("Failed to allocate workspace for calculation of Denominator", runs$kr$value$said)))
  expect_true(all(is.na(runs$kr$value$fit$aov[, "denDF"])))
  expect_true(any(grepl("Insufficient workspace for prediction", runs$predict$value$said)))
  expect_null(runs$predict$value$fit$predictions)
})

test_that("the tools refuse non-finite values", {
  fit <- list(vparameters = c(0.5, 1.2, 2), vparameters.type = c("G", "C", "V"), sigma2 = 2)
  C <- c(1, 0.1, 0.5, 0.2, 0.3, 2)
  ped <- matrix(as.integer(c(1, 0, 0, 2, 0, 0, 3, 1, 2)), ncol = 3, byrow = TRUE)
  sp <- function(col4, fg = 0) .Call("sortped", list(col4 = col4, fg = fg, levels = c("a", "b", "c")), ped,
                                     PACKAGE = "lumexa")
  am <- function(f = fit, C. = C) .Call("aimatrix", f, C., 3L, PACKAGE = "lumexa")
  cases <- list(
    list(function() am(modifyList(fit, list(vparameters = c(0.5, NaN, 2)))),
         "Parameter (vparameters) holds an NA, NaN or infinite value\n"),
    list(function() am(modifyList(fit, list(vparameters = c(0.5, NA, 2)))),
         "Parameter (vparameters) holds an NA, NaN or infinite value\n"),
    list(function() am(modifyList(fit, list(sigma2 = Inf))), "Parameter (sigma2) must be a finite number\n"),
    list(function() am(C. = replace(C, 4, -Inf)), "The matrix holds an NA, NaN or infinite value\n"),
    list(function() sp(c(0, Inf, 0.5)),
         "Parameter (col4) holds an infinite or NaN value in row 2; NA marks a missing value\n"),
    list(function() sp(c(0, 0, NaN)),
         "Parameter (col4) holds an infinite or NaN value in row 3; NA marks a missing value\n"),
    list(function() sp(c(0, 0, 0.5), fg = -Inf), "Parameter (fg) must be a finite number or NA\n"))
  for (k in seq_along(cases)) expect_identical(lmx_error(cases[[k]][[1]]()), cases[[k]][[2]], info = k)
  # NA stays the missing value of col4 and fg.
  expect_true(is.list(sp(c(NA, 0, 0.5), fg = NA_real_)))
})

test_that("marker standard errors that a disagreeing scale makes negative are missing, with a warning", {
  # The scale of the marker matrix dropped: 1 in place of 1/20, so that M M' no longer agrees with
  # the relationship matrix and the prediction error variances fall below 0 (the SEs were NaN).
  o <- lmx_marker_objects()
  attr(o$known$mef$K, "scale") <- NULL
  r <- lmx_fit_warnings(o)
  se <- r$fit$meff$Block[, "se"]
  expect_false(any(is.nan(se)))
  expect_true(any(grepl("Marker effect standard errors of Block missing for", r$msgs, fixed = TRUE)))
  # The matrix with its scale: every SE formed, no warning.
  good <- lmx_fit_warnings(lmx_marker_objects())
  expect_true(all(is.finite(good$fit$meff$Block[, "se"]) & good$fit$meff$Block[, "se"] > 0))
  expect_false(any(grepl("Marker effect standard errors", good$msgs, fixed = TRUE)))
})
