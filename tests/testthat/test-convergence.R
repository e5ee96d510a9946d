# Fits whose log-likelihood changes by less than the cycle-to-cycle allowance while each AI step
# still gains: the fit goes on until the step's predicted gain is small and reports lme4's REML
# optimum, in the log-likelihood and in the variances. Both stopped one cycle early before,
# 3e-6 and 5e-5 short, with variances 4e-5 and 3e-4 (relative) away.

conv_crossed <- function(seed) {
  set.seed(seed)
  d <- expand.grid(a = factor(1:15), b = factor(1:12), rep = 1:2)
  d$x <- rnorm(nrow(d))
  d$y <- 1 + 0.5 * d$x + rnorm(15, sd = 1.2)[d$a] + rnorm(12, sd = 0.3 * seed)[d$b] + rnorm(nrow(d))
  d
}

conv_nested <- function(seed) {
  set.seed(50 + seed)
  d <- data.frame(a = factor(rep(1:12, each = 12)), b = factor(rep(1:48, each = 3)))
  d$x <- rnorm(nrow(d))
  d$y <- 2 + d$x + rnorm(12, sd = 1)[d$a] + rnorm(48, sd = 0.4 * seed)[d$b] + rnorm(nrow(d), sd = 0.7)
  d
}

test_that("variance components that converge slowly end at lme4's REML optimum", {
  skip_if_not_installed("lme4")
  cases <- list(list(d = conv_crossed(2), info = "15 x 12 crossed"),
                list(d = conv_nested(1), info = "48 b within 12 a"))
  for (cs in cases) {
    r <- lmx_fit_warnings(lmx_model(cs$d, y ~ x, ~ a + b))
    fit <- r$fit
    expect_identical(fit$converge, 1L, info = cs$info)
    expect_identical(r$msgs, character(0), info = cs$info)
    m <- lme4::lmer(y ~ x + (1 | a) + (1 | b), cs$d, REML = TRUE,
                    control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5)))
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = 1e-7, scale = 1,
                 info = cs$info)
    vc <- as.data.frame(lme4::VarCorr(m))
    want <- setNames(vc$vcov, ifelse(is.na(vc$var1), "units!R", vc$grp))
    got <- fit$vparameters[c("a", "b")] * fit$sigma2
    expect_equal(unname(got), unname(want[c("a", "b")]), tolerance = 1e-5, info = cs$info)
    expect_equal(fit$sigma2, want[["units!R"]], tolerance = 1e-5, info = cs$info)
  }
})
