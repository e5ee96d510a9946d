# The equations of a model whose "dense" option puts every equation in the dense block go through
# the all-dense absorber; its fit must be the one the sparse absorber gives for the same model.

oats_model <- function(random = ~ Block, ...) {
  d <- as.data.frame(nlme::Oats)
  df <- data.frame(yield = d$yield, Variety = factor(as.character(d$Variety)), nitro = d$nitro,
                   Block = factor(as.character(d$Block)))
  lmx_model(df, yield ~ Variety + nitro, random, ...)
}

# The same objects with the random terms named by the "dense" option.
all_dense <- function(o, labels) {
  mt <- attr(o$data, "model.terms")
  mt$dense <- list(Terms.obj = lmx_terms(reformulate(labels)), Vars = list())
  attr(o$data, "model.terms") <- mt
  o
}

same_fit <- function(dense, sparse, tol = 1e-10) {
  for (e in c("loglik", "sigma2", "det", "vparameters", "nedf", "nsing", "noeff", "yssqu", "ai",
              "residuals", "linear.predictors"))
    expect_equal(dense[[e]], sparse[[e]], tolerance = tol, label = paste("dense", e))
  expect_equal(dense$coefficients, sparse$coefficients, tolerance = tol)
  expect_equal(dense$vcoeff, sparse$vcoeff, tolerance = tol)
}

test_that("a model with every equation dense fits as the sparse absorber fits it", {
  o <- oats_model(extra = 3L)
  sparse <- lmx_main(o)
  dense <- lmx_main(all_dense(o, "Block"))
  expect_identical(dense$converge, 1L)
  # One level of Variety is aliased with the intercept on both paths.
  expect_identical(dense$nsing, 1L)
  same_fit(dense, sparse)

  skip_if_not_installed("lme4")
  d <- as.data.frame(nlme::Oats)
  m <- lme4::lmer(yield ~ Variety + nitro + (1 | Block), data = d, REML = TRUE)
  expect_equal(dense$loglik - dense$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = 1e-5)
})

test_that("two random terms both named dense fit as the sparse absorber fits them", {
  o <- oats_model(~ Block + Block:Variety, extra = 3L)
  sparse <- lmx_main(o)
  dense <- lmx_main(all_dense(o, c("Block", "Block:Variety")))
  expect_identical(dense$converge, 1L)
  same_fit(dense, sparse)
})
