# Fits whose iterations keep failing must end: with a non-converged result and the abort text
# under fail = "soft", with an R error under fail = "hard". Each fit runs in a child under a time
# limit, so a fit that loops fails here instead of blocking the run.

failing_objects <- function(initial = 0.1, groups = c(0L, 0L), fail = "soft", con = "P") {
  o <- lmx_known_objects(initial = initial, groups = groups, shift_y = TRUE, con = con)
  o$opts$fail <- fail
  o
}

abort_text <- "The estimation was aborted; too many exceptions."

test_that("a cycle that keeps failing ends unconverged under a soft fail and with an R error under a hard one", {
  # A tiny negative start of an unconstrained ratio makes every repeat of the third cycle lose the
  # log-likelihood again.
  runs <- lmx_in_children(c("soft", "hard"),
                          function(fail) lmx_main(failing_objects(-1e-300, fail = fail, con = "U")))
  soft <- runs[[1]]
  hard <- runs[[2]]
  expect_false(is.null(soft), label = "the soft fit hung or died:")
  expect_false(is.null(hard), label = "the hard fit hung or died:")
  skip_if(is.null(soft) || is.null(hard))

  expect_true(is.na(soft$error))
  expect_identical(soft$value$converge, 0L)
  expect_true(any(grepl(abort_text, soft$warnings, fixed = TRUE)))
  # Four exceptions, each reported, then one last cycle: the repeats are bounded.
  expect_identical(sum(grepl("trying with reduced updates", soft$warnings, fixed = TRUE)), 4L)

  expect_match(hard$error, abort_text, fixed = TRUE)
})

test_that("other starts that used to fail the iterations end as well", {
  cases <- list(
    list(initial = -1, groups = c(0L, 0L), fail = "soft"),
    list(initial = -1, groups = c(0L, 0L), fail = "hard"),
    list(initial = 0.1, groups = c(NA_integer_, NA_integer_), fail = "soft"),
    list(initial = 0.1, groups = c(0L, NA_integer_), fail = "soft"))
  runs <- lmx_in_children(cases, function(x) lmx_main(failing_objects(x$initial, x$groups, x$fail)))
  for (i in seq_along(cases)) {
    label <- paste(deparse(cases[[i]]), collapse = "")
    r <- runs[[i]]
    expect_false(is.null(r), label = label)
    if (is.null(r)) next
    # Either a clear R error or a result; a result that did not converge says why.
    if (is.na(r$error)) {
      expect_true(is.list(r$value), label = label)
      if (!identical(r$value$converge, 1L)) expect_true(length(r$warnings) > 0, label = label)
    } else {
      expect_true(nzchar(r$error), label = label)
    }
  }
})

test_that("a factor-analytic term with a zero specific variance in the dense equations ends with the reason", {
  # Its zero traits are carried on the factor equations by substitution in the linked rows, which
  # the dense block does not have; the same term among the sparse equations fits.
  set.seed(12)
  ne <- 4; ng <- 20
  d <- data.frame(env = factor(rep(seq_len(ne), each = ng)), geno = factor(rep(seq_len(ng), ne)))
  d$y <- rep(1:ne, each = ng) + rnorm(ng)[d$geno] * rep(c(0.8, 1, 0.6, 0.9), each = ng) + rnorm(nrow(d), sd = 0.5)
  psi <- c(0, 0.5, 0.5, 0.5)
  model <- function(dense) {
    o <- lmx_fa_term_model(d, y ~ env, "env", "geno", 1, psi, matrix(0.5, ne, 1), con_psi = c("F", "P", "P", "P"),
                           maxit = 50L)
    if (dense) {
      mt <- attr(o$data, "model.terms")
      mt$dense <- mt$random
      attr(o$data, "model.terms") <- mt
    }
    o
  }
  dense <- lmx_fit_warnings(model(TRUE))
  expect_identical(dense$fit$converge, 0L)
  expect_true(any(grepl("cannot be held in the dense equations", dense$msgs, fixed = TRUE)))
  sparse <- lmx_fit_warnings(model(FALSE))
  expect_identical(sparse$fit$converge, 1L)
  expect_false(any(grepl("dense equations", sparse$msgs, fixed = TRUE)))
})
