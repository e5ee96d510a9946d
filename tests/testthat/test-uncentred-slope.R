# A random intercept and slope on a covariate far from zero (years): the fit reaches the REML
# optimum and reports it on the user's scale. The reference is lme4 on the covariate taken about
# its mean (the same model: lme4 on the raw years stops at a false optimum), its matrix moved back
# with G = T^-1 Gc T^-T, T = [[1, c], [0, 1]], and its intercept BLUPs with u0 = u0c - c u1.

slope_years <- function(ng, seed, shift = 0, unequal = FALSE) {
  set.seed(seed)
  n <- if (unequal) sample(4:16, ng, replace = TRUE) else rep(10L, ng)
  d <- data.frame(g = factor(rep(seq_len(ng), n)))
  d$year <- sample(1990:2020, nrow(d), replace = TRUE)
  t <- d$year - 2005
  d$y <- 20 + 0.3 * t + rnorm(ng, sd = 2)[d$g] + rnorm(ng, sd = 0.2)[d$g] * t + rnorm(nrow(d))
  d$year <- d$year + shift
  d
}

test_that("a random intercept and slope on years 1990-2020 fits as lme4 does on the centred years", {
  skip_if_not_installed("lme4")
  cases <- list(
    list(ng = 25, seed = 11, start = diag(2) * 0.1, info = "25 groups of 10"),
    list(ng = 30, seed = 3, unequal = TRUE, start = diag(c(1, 0.01)), info = "30 groups of 4 to 16"),
    list(ng = 20, seed = 5, shift = -4000, start = diag(2) * 0.1, info = "20 groups, years less 4000"))
  for (cs in cases) {
    info <- cs$info
    d <- slope_years(cs$ng, cs$seed, cs$shift %||% 0, isTRUE(cs$unequal))
    o <- lmx_group_model(d, y ~ year, c("g", "g:year"),
                         list(lmx_us_component(cs$start), lmx_id_component(d, "g")), extra = 5L, maxit = 60L)
    r <- lmx_fit_warnings(o)
    fit <- r$fit
    expect_identical(fit$converge, 1L, info = info)
    expect_identical(r$msgs, character(0), info = info)
    cc <- mean(d$year)
    d$yc <- d$year - cc
    m <- suppressWarnings(suppressMessages(
      lme4::lmer(y ~ year + (1 + yc | g), data = d, REML = TRUE,
                 control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))))
    ll <- as.numeric(logLik(m))
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ll, tolerance = 1e-6 * abs(ll), scale = 1, info = info)
    Gc <- unclass(lme4::VarCorr(m)$g)
    attributes(Gc) <- list(dim = c(2L, 2L))
    Ti <- matrix(c(1, 0, -cc, 1), 2)
    G <- Ti %*% Gc %*% t(Ti)
    got <- unname(fit$vparameters[c("us!1:1", "us!2:1", "us!2:2")]) * fit$sigma2
    expect_equal(got, G[lower.tri(G, diag = TRUE)], tolerance = 1e-4, info = info)
    expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5, info = info)
    expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(lme4::fixef(m)), tolerance = 1e-5, info = info)
    expect_equal(fit$linear.predictors, unname(fitted(m)), tolerance = 1e-5, info = info)
    re <- lme4::ranef(m)$g
    lv <- levels(d$g)
    u <- fit$coefficients$random[, "effect"]
    expect_equal(unname(u[paste0("g_", lv, ":year")]), re$yc, tolerance = 1e-4, info = info)
    expect_equal(unname(u[paste0("g_", lv)]), re[["(Intercept)"]] - cc * re$yc, tolerance = 1e-4, info = info)
  }
})
