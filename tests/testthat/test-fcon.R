# Conditional Wald tests ("ssType" 1) and the user-defined tests of the "Ftest" option, checked
# against the generalised-least-squares Wald statistic formed densely in R at the fit's own
# variance parameters, and against lmerTest's type-3 F where the hypotheses coincide.

# Unbalanced A x B (3 x 2) with a random Block and a covariate x; every cell present.
fcon_data <- function() {
  set.seed(11)
  d <- expand.grid(rep = 1:4, B = factor(c("b1", "b2")), A = factor(c("a1", "a2", "a3")))
  d$Block <- factor(rep(1:6, length.out = nrow(d)))
  d$x <- round(rnorm(nrow(d)), 2)
  d$y <- 1 + 0.4 * as.integer(d$A) - 0.3 * (d$B == "b2") + 0.5 * (d$A == "a3" & d$B == "b2") + 0.3 * d$x +
    rnorm(6, sd = 0.7)[d$Block] + rnorm(nrow(d))
  d[-c(2, 7, 15, 16, 22), c("y", "A", "B", "x", "Block")]
}

# b' var(b)^-1 b / df over the columns `cols` of X, by GLS at V = sigma2 (I + gamma Z Z').
dense_wald <- function(d, X, cols, fit) {
  Z <- model.matrix(~ Block - 1, d)
  V <- fit$sigma2 * (diag(nrow(d)) + fit$vparameters[["Block"]] * tcrossprod(Z))
  Vi <- solve(V)
  C <- solve(crossprod(X, Vi %*% X))
  b <- C %*% crossprod(X, Vi %*% d$y)
  cols <- which(colnames(X) %in% cols)
  drop(crossprod(b[cols], solve(C[cols, cols], b[cols]))) / length(cols)
}

fcon_fit <- function(d, fixed, ...) {
  lmx_main(lmx_model(d, fixed, ~ Block, ssType = 1L, extra = 5L, maxit = 50L, ...))
}

lmer_fit <- function(formula, d) {
  lmerTest::lmer(formula, data = d, REML = TRUE,
                 control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
}

test_that("F-con tests each term without the terms that contain it, and the codes number the levels", {
  d <- fcon_data()
  fit <- fcon_fit(d, y ~ A + B + A:B)
  aov <- fit$aov
  expect_identical(rownames(aov), c("(Intercept)", "A", "B", "A:B"))
  expect_equal(unname(aov[c("A", "B", "A:B"), "M"]), c(1, 1, 2))
  # The intercept, aliased with every main effect, shows no code.
  expect_equal(aov["(Intercept)", "M"], 0)
  # A and B: tested with the other main effect kept and A:B left out.
  Xm <- model.matrix(~ A + B, d)
  expect_equal(aov["A", "Fcon"], dense_wald(d, Xm, c("Aa2", "Aa3"), fit), tolerance = 1e-8)
  expect_equal(aov["B", "Fcon"], dense_wald(d, Xm, "Bb2", fit), tolerance = 1e-8)
  # A:B: tested after everything, lmerTest's type-3 hypothesis.
  Xf <- model.matrix(~ A * B, d)
  expect_equal(aov["A:B", "Fcon"], dense_wald(d, Xf, c("Aa2:Bb2", "Aa3:Bb2"), fit), tolerance = 1e-8)
  # The intercept is marginal to nothing but aliased with every term: tested on its own.
  expect_equal(aov["(Intercept)", "Fcon"], dense_wald(d, model.matrix(~ 1, d), "(Intercept)", fit),
               tolerance = 1e-8)
  skip_if_not_installed("lmerTest")
  # Without a denominator-df method F-con is the unscaled statistic: lmerTest's Satterthwaite F.
  s3 <- anova(lmer_fit(y ~ A * B + (1 | Block), d), type = 3, ddf = "Satterthwaite")
  expect_equal(aov["A:B", "Fcon"], s3["A:B", "F value"], tolerance = 1e-5)
})

test_that("a term that no other contains is tested at the top level, after every other term", {
  d <- fcon_data()
  # Codes: A and B under A:B; x, contained in nothing, shares the top level with A:B.
  fit <- fcon_fit(d, y ~ A + B + x + A:B)
  expect_equal(unname(fit$aov[c("(Intercept)", "A", "B", "x", "A:B"), "M"]), c(0, 1, 1, 2, 2))
  Xf <- model.matrix(~ A * B + x, d)
  expect_equal(fit$aov["x", "Fcon"], dense_wald(d, Xf, "x", fit), tolerance = 1e-8)
  # The main effects leave out A:B only: x stays in their models.
  Xm <- model.matrix(~ A + B + x, d)
  expect_equal(fit$aov["A", "Fcon"], dense_wald(d, Xm, c("Aa2", "Aa3"), fit), tolerance = 1e-8)
})

test_that("a term that loses rank to a later term it is not marginal to is tested without it, code 32 + c", {
  d <- fcon_data()
  # C's third level is A's third: absorbing A takes one of C's two effects, not both.
  d$C <- factor(ifelse(d$A == "a3", "c3", ifelse(seq_len(nrow(d)) %% 2 == 0, "c1", "c2")))
  fit <- fcon_fit(d, y ~ A + C)
  expect_equal(unname(fit$aov["C", "df"]), 1)
  expect_equal(fit$aov["A", "M"], 33)
  expect_equal(fit$aov["A", "Fcon"], dense_wald(d, model.matrix(~ A, d), c("Aa2", "Aa3"), fit), tolerance = 1e-8)
})

test_that("in an additive model F-con is lmerTest's type-3 F for every term", {
  skip_if_not_installed("lmerTest")
  d <- fcon_data()
  fit <- fcon_fit(d, y ~ A + x)
  s3 <- anova(lmer_fit(y ~ A + x + (1 | Block), d), type = 3, ddf = "Satterthwaite")
  expect_equal(unname(fit$aov[c("A", "x"), "Fcon"]), s3[c("A", "x"), "F value"], tolerance = 1e-5)
  expect_equal(unname(fit$aov[c("A", "x"), "M"]), c(1, 1))
  # The last term's conditional and incremental statistics are one test.
  expect_equal(fit$aov["x", "Fcon"], fit$aov["x", "Finc"], tolerance = 1e-10)
})

test_that("without ssType the F-con and M columns hold 0", {
  d <- fcon_data()
  fit <- lmx_main(lmx_model(d, y ~ A + B + A:B, ~ Block, extra = 5L))
  expect_true(all(fit$aov[, "Fcon"] == 0))
  expect_true(all(fit$aov[, "M"] == 0))
})

test_that("a user-defined test keeps the terms it names and leaves out all others", {
  d <- fcon_data()
  # x tested with nothing else in the model: no intercept, no A.
  fit <- fcon_fit(d, y ~ A + x, Ftest = "x")
  expect_equal(fit$aov["x", "M"], 15)
  expect_equal(fit$aov["x", "Fcon"], dense_wald(d, cbind(x = d$x), "x", fit), tolerance = 1e-8)
  # A kept beside the intercept: the test of x given A (the marginality test, now code 15).
  fit <- fcon_fit(d, y ~ A + B + x, Ftest = c("x", "(Intercept)", "A"))
  expect_equal(fit$aov["x", "M"], 15)
  expect_equal(fit$aov["x", "Fcon"], dense_wald(d, model.matrix(~ A + x, d), "x", fit), tolerance = 1e-8)
  # The other terms keep their marginality tests.
  expect_equal(fit$aov["B", "Fcon"], dense_wald(d, model.matrix(~ A + B + x, d), "Bb2", fit), tolerance = 1e-8)
})

test_that("a user-defined test that would leave out a term aliased with the tested one is cancelled", {
  d <- fcon_data()
  # A without the intercept loses no rank only if the intercept is kept: cancelled, so A gets its
  # marginality test and code.
  fit <- fcon_fit(d, y ~ A + x, Ftest = "A")
  expect_equal(fit$aov["A", "M"], 1)
  expect_false(any(fit$aov[, "M"] == 15))
  expect_equal(fit$aov["A", "Fcon"], dense_wald(d, model.matrix(~ A + x, d), c("Aa2", "Aa3"), fit),
               tolerance = 1e-8)
})
