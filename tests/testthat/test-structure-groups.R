# Random terms that share one variance structure (an intercept and a slope over subjects): the
# structure spans the equations of every term of the group.

sleep_data <- function() {
  d <- as.data.frame(lme4::sleepstudy)
  d$Subject <- factor(as.character(d$Subject))
  d
}
orthodont_data <- function() {
  d <- as.data.frame(nlme::Orthodont)[c("distance", "age", "Sex", "Subject")]
  d$Subject <- factor(as.character(d$Subject))
  d$Sex <- factor(as.character(d$Sex))
  d
}

diag_component <- function(d = 2) {
  list(fun = "diag", order = d, name = "diag", call = paste0("diag(", d, ")"),
       initial = setNames(rep(0.1, d), paste0("diag!", seq_len(d))), tgamma = rep("G", d), con = rep("P", d))
}

# Our BLUPs of an intercept-and-slope group in lme4's layout (one row per subject).
group_blups <- function(fit, subject, slope, levels) {
  r <- fit$coefficients$random[, "effect"]
  cbind(r[paste0(subject, "_", levels)], r[paste0(subject, "_", levels, ":", slope)])
}

test_that("a diagonal group of an intercept and a slope equals the two separate terms and lme4", {
  skip_if_not_installed("lme4")
  cases <- list(
    list(d = sleep_data(), fixed = Reaction ~ Days, subject = "Subject", slope = "Days"),
    list(d = orthodont_data(), fixed = distance ~ age + Sex, subject = "Subject", slope = "age", coded = TRUE))
  for (cs in cases) {
    d <- cs$d
    labels <- c(cs$subject, paste0(cs$subject, ":", cs$slope))
    fit <- lmx_main(lmx_group_model(d, cs$fixed, labels, list(diag_component(), lmx_id_component(d, cs$subject)),
                                    extra = 5L, maxit = 50L, workspace = 2e6, pworkspace = 2e6))
    expect_identical(fit$converge, 1L)
    two <- lmx_main(lmx_model(d, cs$fixed, reformulate(labels), extra = 5L, maxit = 50L, workspace = 2e6,
                              pworkspace = 2e6))
    expect_equal(fit$loglik, two$loglik, tolerance = 1e-8)
    expect_equal(unname(fit$vparameters), unname(two$vparameters), tolerance = 1e-6)
    expect_equal(fit$coefficients$random[, "effect"], two$coefficients$random[, "effect"], tolerance = 1e-6)

    f <- as.formula(paste(deparse(cs$fixed), "+ (1 |", cs$subject, ") + (0 +", cs$slope, "|", cs$subject, ")"))
    m <- lme4::lmer(f, data = d, REML = TRUE,
                    control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = 1e-6)
    vc <- as.data.frame(lme4::VarCorr(m))
    expect_equal(unname(fit$vparameters[c("diag!1", "diag!2")]) * fit$sigma2, vc$vcov[1:2], tolerance = 1e-5)
    expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5)
    # Fixed effects and BLUPs together, whatever the coding of the fixed factors.
    expect_equal(fit$linear.predictors, unname(fitted(m)), tolerance = 1e-5)
    if (is.null(cs$coded)) {
      expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(lme4::fixef(m)), tolerance = 1e-5)
    }
    re <- lme4::ranef(m)[[cs$subject]]
    ours <- group_blups(fit, cs$subject, cs$slope, rownames(re))
    expect_equal(unname(ours[, 1]), re[, 1], tolerance = 1e-5)
    expect_equal(unname(ours[, 2]), re[, 2], tolerance = 1e-5)
  }
})

test_that("an identity group of two terms (one variance for both) equals the dense REML optimum", {
  d <- sleep_data()
  idv <- list(fun = "idv", order = 2, name = "idv", call = "idv(2)", initial = c("idv!v" = 0.1), tgamma = "G",
              con = "P")
  fit <- lmx_main(lmx_group_model(d, Reaction ~ Days, c("Subject", "Subject:Days"),
                                  list(idv, lmx_id_component(d, "Subject")), extra = 5L, maxit = 50L,
                                  workspace = 2e6, pworkspace = 2e6))
  expect_identical(fit$converge, 1L)
  expect_length(fit$vparameters, 2L)

  # V = s2 (I + g Z Z') with Z both terms' columns: REML profiled over s2, one-dimensional in g.
  y <- d$Reaction
  X <- cbind(1, d$Days)
  n <- length(y); p <- ncol(X)
  negll <- function(lg) {
    r <- lmx_block_reml(y, X, d$Subject, function(i) diag(length(i)) + exp(lg) * (1 + tcrossprod(d$Days[i])))
    0.5 * (r[["logdetV"]] + r[["logdetXVX"]] + (n - p) * log(r[["ypy"]] / (n - p)) + (n - p))
  }
  o <- optimize(negll, c(-10, 5), tol = 1e-12)
  expect_equal(unname(fit$vparameters["idv!v"]), exp(o$minimum), tolerance = 1e-5)
  expect_equal(fit$loglik, -as.numeric(o$objective), tolerance = 1e-6)
})

test_that("a structure group beside a plain random term", {
  skip_if_not_installed("lme4")
  d <- orthodont_data()
  set.seed(4)
  d$clinic <- factor(sample(c("a", "b", "c", "d"), nrow(d), replace = TRUE))
  fit <- lmx_main(lmx_group_model(d, distance ~ age + Sex, c("Subject", "Subject:age"),
                                  list(diag_component(), lmx_id_component(d, "Subject")), other = "clinic",
                                  extra = 5L, maxit = 50L, workspace = 2e6, pworkspace = 2e6))
  expect_identical(fit$converge, 1L)
  two <- lmx_main(lmx_model(d, distance ~ age + Sex, ~ Subject + Subject:age + clinic, extra = 5L, maxit = 50L,
                            workspace = 2e6, pworkspace = 2e6))
  expect_equal(fit$loglik, two$loglik, tolerance = 1e-8)
  expect_equal(unname(fit$vparameters), unname(two$vparameters), tolerance = 1e-6)
})
