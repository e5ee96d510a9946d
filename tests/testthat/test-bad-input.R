# Input that no valid model holds ends zl_main with a clear R error before the engine sees it;
# what a valid model may hold (missing covariates, weights) still fits.

known_model <- function() lmx_known_objects()

test_that("bad values in the six objects end the call with their message", {
  base <- lmx_objects()
  kn <- known_model()
  d <- function(f) function(o) { o$data <- f(o$data); o }
  opt <- function(...) { extra <- list(...); function(o) { o$opts[names(extra)] <- extra; o } }
  kinfo <- function(...) { extra <- list(...); function(o) { o$known$info$Block[names(extra)] <- extra; o } }
  start <- function(v) function(o) { o$G$Block$variance$initial <- c(Block = v); o }
  cases <- list(
    list(base, function(o) { o$resid <- structure(list(), conditioning.factor = ""); o },
         "The residual list has no sections\n"),
    list(base, function(o) { o$resid$units[[1]]$size <- 50L; o },
         "Residual section units has size 50 but the data hold 60 records\n"),
    list(base, function(o) { o$resid$units[[1]]$size <- NA_integer_; o },
         "The size of residual section units must be a count of at least 1\n"),
    list(base, function(o) { o$resid$units[[2]]$uniq <- 1:50; o },
         "The dimensions of residual section units span 50 cells but its size is 60\n"),
    list(base, function(o) { o$resid$units[[2]]$model <- c(units = "vm"); o },
         "Source  not found in ainv_obj\n"),
    list(base, function(o) { o$data$units[4] <- 99L; o },
         "Data column units holds the value 99, which is no code of the 60 levels of units\n"),
    list(base, d(function(d) { d$y[3] <- Inf; d }),
         "Data column 1 (y) holds an infinite or NaN value in row 3; NA is the missing value\n"),
    list(base, d(function(d) { d$y[5] <- NaN; d }),
         "Data column 1 (y) holds an infinite or NaN value in row 5; NA is the missing value\n"),
    list(base, d(function(d) { d$x[2] <- -Inf; d }),
         "Data column 3 (x) holds an infinite or NaN value in row 2; NA is the missing value\n"),
    list(base, d(function(d) { d$y <- 0; d }), "The response y is zero or missing in every record\n"),
    list(base, d(function(d) { d$y <- NA_real_; d }), "The response y is zero or missing in every record\n"),
    list(base, d(function(d) { d$Site <- as.integer(d$Site); d$Site[2] <- 7L; d }),
         "Data column Site holds the value 7, which is no code of the 3 levels of Site\n"),
    list(base, d(function(d) { d$Block <- as.integer(d$Block); d$Block[1] <- 0L; d }),
         "Data column Block holds the value 0, which is no code of the 12 levels of Block\n"),
    list(base, d(function(d) { attr(d, "model.terms")$random$Vars$Block$Lvls <- as.character(1:5); d }),
         "Data column Block holds the value 6, which is no code of the 5 levels of Block\n"),
    list(base, d(function(d) { attr(d$Site, "levels") <- c("A", "B"); d }),
         "Data column 2 (Site) holds factor code 3 outside 1..2\n"),
    list(base, d(function(d) { attr(d, "Weights.col") <- c(x = 3L); d }),
         "The weights column x holds a negative weight\n"),
    list(base, d(function(d) { d$w <- 0; attr(d, "Weights.col") <- c(w = 6L); d }),
         "The weights column w holds no positive weight\n"),
    list(base, d(function(d) { attr(d, "traits")$thrlevels <- 1e9L; d }),
         "Element traits$thrlevels must be a count from 0 to the number of records\n"),
    list(base, d(function(d) { attr(d, "mvUnits") <- NA_integer_; d }),
         "Element mvUnits holds a unit that is NA or below 1\n"),
    list(base, d(function(d) { attr(d, "dpmv") <- NA_real_; d }), "Element dpmv must be a finite number\n"),
    list(base, opt(ai.penalty = NA_integer_), "Option ai.penalty is NA or outside the integer range\n"),
    list(base, opt(ai.penalty = .Machine$integer.max), "Option ai.penalty must be at most 1000000\n"),
    # Starts outside the parameter space led the iterations to nonsense estimates.
    list(base, start(-1), "The initial value of Block is negative; a parameter constrained positive (P) must start at 0 or above\n"),
    list(base, start(-1e-300), "The initial value of Block is negative; a parameter constrained positive (P) must start at 0 or above\n"),
    list(base, start(0), "The initial value of Block is 0; a positive variance must start above 0\n"),
    list(base, start(Inf), "The initial value of Block is infinite\n"),
    list(base, start(NaN), "The initial value of Block is NaN\n"),
    list(base, opt(maxit = 1e10), "Option maxit is NA or outside the integer range\n"),
    list(base, opt(threads = -2L), "Option threads must not be negative\n"),
    list(base, opt(extra = NA), "Option extra is NA or outside the integer range\n"),
    list(base, opt(workspace = Inf), "Option workspace must be a positive number below 2^62\n"),
    list(base, opt(pworkspace = -1), "Option pworkspace must be a positive number below 2^62\n"),
    list(kn, kinfo(geneticGroups = c(NA_integer_, 0L)),
         "The genetic-group counts of known matrix K must be counts from 0 to 12\n"),
    list(kn, kinfo(geneticGroups = c(0L, 20L)),
         "The genetic-group counts of known matrix K must be counts from 0 to 12\n"),
    list(kn, kinfo(inverse = NA_integer_),
         "The settings inverse, sparse and kelmoro of known matrix K must not be NA\n"),
    list(kn, kinfo(logdet = Inf), "The log-determinant of known matrix K must be finite or NA\n"),
    list(kn, function(o) { o$known$obj$K[2, 3] <- NA; o }, "Known matrix K holds an NA, NaN or infinite value\n"),
    list(kn, function(o) { o$data$Block <- as.integer(o$data$Block); o$data$Block[1] <- 13L; o },
         "Data column Block holds the value 13, which is no code of the 12 levels of Block\n"))
  # R's coercion of 1e10 to an integer warns before the layer refuses it.
  for (k in seq_along(cases)) {
    o <- cases[[k]][[2]](cases[[k]][[1]])
    expect_identical(suppressWarnings(lmx_error(lmx_main(o))), cases[[k]][[3]], info = k)
  }
})

test_that("what a valid model may hold still fits", {
  fits <- function(o) { r <- lmx_main(o); is.list(r) && identical(r$converge, 1L) && is.finite(r$loglik) }
  o <- lmx_objects()
  o$data$w <- runif(60, 0.5, 2)  # positive weights
  attr(o$data, "Weights.col") <- c(w = 6L)
  expect_true(fits(o))
  o <- lmx_objects()
  o$opts[c("threads", "extra", "knots", "nsppoints")] <- list(0L, 0L, -1L, 0L)
  expect_true(fits(o))
  expect_true(fits(known_model()))
})

test_that("factor-analytic structures are formed rather than refused as not yet available", {
  o <- lmx_objects()
  o$data <- lmx_set_terms(o$data, "fixed", list(Terms.obj = lmx_terms(y ~ x), Vars = list(x = lmx_vars_entry("x", "x"))))
  attr(o$data, "model.terms")$random <- list(
    Terms.obj = lmx_terms(~ Site, str_group = ""),
    Vars = list(Site = lmx_vars_entry("Site", levels(o$data$Site), fungroup = "facv")))
  init <- setNames(rep(0.1, 6), paste0("Site!", 1:6))
  o$G <- list(Site = list(variance = list(model = "idv", size = 3L, initial = c(Site = 1), tgamma = "G", con = "P"),
                          Site = list(initial = init, tgamma = rep("R", 6), con = rep("U", 6))))
  expect_false(grepl("not yet available", lmx_error(lmx_main(o)), fixed = TRUE))
  attr(o$data, "model.terms")$random$Vars$Site$FunGroup <- "sfa"
  expect_false(grepl("not yet available", lmx_error(lmx_main(o)), fixed = TRUE))
})
