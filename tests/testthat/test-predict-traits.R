# Prediction tables of several traits: the traits classified (each trait its own rows, turning
# fastest) and averaged, with an at(trait, k) covariate per trait. With the same fixed terms for
# every trait and no missing traits, the REML fit's fixed effects are each trait's least squares
# fit and their variance is Sigma (x) (X'X)^-1 with Sigma = E'E / (n - p), so the tables equal lm
# per trait and the average of the traits' rows.

test_that("trait by factor tables and trait-averaged tables equal lm per trait", {
  set.seed(2)
  df <- data.frame(A = factor(rep(c("a1", "a2", "a3"), 8)), x = runif(24))
  df$y1 <- 1 + as.integer(df$A) + df$x + rnorm(24)
  df$y2 <- 3 - as.integer(df$A) + 2 * df$x + rnorm(24)
  o <- lmx_mv_model(df, c("y1", "y2"), diag(2), fixed = ~ trait + trait:A)
  mt <- attr(o$data, "model.terms")$fixed
  attr(mt$Terms.obj, "term.labels") <- c("trait", "trait:A", "at(trait):x")
  mt$Vars$x <- lmx_vars_entry("x", "x")
  mt$Vars[["at(trait)"]] <- lmx_vars_entry("trait", c("y1", "y2"), fun = "at",
                                           facnam = c("at(trait, 1)", "at(trait, 2)"), AtLvls = c(1L, 2L))
  o$data <- lmx_set_terms(o$data, "fixed", mt)
  o$pred <- list(classify = c("trait", "A"), vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
  pv <- lmx_main(o)$predictions$pvals

  X <- model.matrix(~ A + x, df)
  L <- cbind(1, diag(3)[, -1], mean(df$x))
  B <- solve(crossprod(X), crossprod(X, cbind(df$y1, df$y2)))
  E <- cbind(df$y1, df$y2) - X %*% B
  Sigma <- crossprod(E) / (nrow(X) - ncol(X))
  q <- diag(L %*% solve(crossprod(X)) %*% t(L))
  value <- L %*% B  # A by trait
  expect_identical(pv$A, rep(levels(df$A), each = 2))
  expect_identical(pv$trait, rep(c("y1", "y2"), 3))
  expect_equal(pv$predicted.value, as.vector(t(value)), tolerance = 1e-8)
  expect_equal(pv$std.error, as.vector(t(sqrt(outer(q, diag(Sigma))))), tolerance = 1e-8)

  # Averaged over the traits: each at(trait, k) column takes half the mean of x.
  o$pred$classify <- "A"
  pv <- lmx_main(o)$predictions$pvals
  expect_equal(pv$predicted.value, rowMeans(value), tolerance = 1e-8)
  expect_equal(pv$std.error, sqrt(q * sum(Sigma) / 4), tolerance = 1e-8)
})
