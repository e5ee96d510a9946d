# Nested and interaction-only random terms, and fixed interactions whose factors are not terms of
# their own: the factors that occur only inside an interaction carry no equations of their own, so
# these fits must equal lme4's REML fits on the same data.

lme4_fit <- function(formula, d) {
  lme4::lmer(formula, data = d, REML = TRUE,
             control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
}

factor_columns <- function(d) {
  for (v in names(d)) if (is.factor(d[[v]]) || is.character(d[[v]])) d[[v]] <- factor(as.character(d[[v]]))
  d
}

# lme4's random-effect names in ours: "a:b" of term "A:B" is "A_a:B_b".
our_names <- function(term, levels) {
  f <- strsplit(term, ":")[[1]]
  vapply(strsplit(levels, ":"), function(l) paste0(f, "_", l, collapse = ":"), "")
}

# `groups` names lme4's group of a term where it differs from the term (a covariate slope).
expect_lme4_fit <- function(d, fixed, random, lme4_formula, groups = character(0)) {
  skip_if_not_installed("lme4")
  fit <- lmx_main(lmx_model(d, fixed, random, extra = 5L, maxit = 50L, workspace = 2e6, pworkspace = 2e6))
  m <- lme4_fit(lme4_formula, d)
  X <- lme4::getME(m, "X")
  expect_identical(fit$converge, 1L)
  expect_identical(fit$nedf, nrow(d) - qr(X)$rank)
  ll <- as.numeric(logLik(m))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), ll, tolerance = 1e-6)
  expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5)
  vc <- as.data.frame(lme4::VarCorr(m))
  terms <- attr(terms(random), "term.labels")
  grp <- ifelse(terms %in% names(groups), groups[terms], terms)
  expect_equal(unname(fit$vparameters[terms]) * fit$sigma2, vc$vcov[match(grp, vc$grp)], tolerance = 1e-5)
  # Residuals y - Xb - Zu carry every estimable fixed effect and every BLUP.
  expect_equal(fit$residuals, unname(residuals(m)), tolerance = 1e-5)
  re <- lme4::ranef(m)
  for (t in setdiff(terms, names(groups))) {
    ours <- fit$coefficients$random[our_names(t, rownames(re[[t]])), "effect"]
    expect_equal(unname(ours), re[[t]][, 1], tolerance = 1e-5, label = paste("BLUPs of", t))
  }
  # Factors that occur only inside an interaction are not effects of the fit.
  hidden <- setdiff(unique(unlist(strsplit(terms, ":"))), terms)
  rn <- rownames(fit$coefficients$random)
  for (h in hidden) expect_false(any(grepl(paste0("^", h, "_[^:]*$"), rn)), label = paste("effects of", h))
  invisible(fit)
}

test_that("an interaction-only random term equals lme4 (casks within batches)", {
  d <- factor_columns(as.data.frame(lme4::Pastes)[c("strength", "batch", "cask")])
  fit <- expect_lme4_fit(d, strength ~ 1, ~ batch:cask, strength ~ 1 + (1 | batch:cask))
  expect_equal(unname(fit$coefficients$fixed[, "effect"]), mean(d$strength), tolerance = 1e-8)
  expect_lme4_fit(d, strength ~ 1, ~ batch + batch:cask, strength ~ 1 + (1 | batch) + (1 | batch:cask))
})

test_that("nested random terms equal lme4 (wafers within lots, varieties within blocks)", {
  ox <- factor_columns(as.data.frame(nlme::Oxide)[c("Thickness", "Lot", "Wafer")])
  expect_lme4_fit(ox, Thickness ~ 1, ~ Lot + Lot:Wafer, Thickness ~ 1 + (1 | Lot) + (1 | Lot:Wafer))
  oa <- factor_columns(as.data.frame(nlme::Oats)[c("yield", "nitro", "Variety", "Block")])
  expect_lme4_fit(oa, yield ~ nitro, ~ Block + Block:Variety, yield ~ nitro + (1 | Block) + (1 | Block:Variety))
  # Variety is also fixed: the random interaction crosses a fixed and a random factor.
  expect_lme4_fit(oa, yield ~ nitro + Variety, ~ Block + Block:Variety,
                  yield ~ nitro + Variety + (1 | Block) + (1 | Block:Variety))
})

test_that("a random interaction of factors that are not terms beside a full fixed factorial equals lme4", {
  ck <- factor_columns(as.data.frame(lme4::cake)[c("angle", "recipe", "temperature", "replicate")])
  expect_lme4_fit(ck, angle ~ recipe * temperature, ~ recipe:replicate,
                  angle ~ recipe * temperature + (1 | recipe:replicate))
})

# Unbalanced three-factor data: five cells removed.
three_factor_data <- function() {
  set.seed(7)
  d <- expand.grid(r = 1:2, C = factor(1:3), B = factor(1:4), A = factor(1:5))
  d$y <- rnorm(nrow(d)) + rnorm(5)[d$A] + rnorm(60)[as.integer(interaction(d$A, d$B, d$C))]
  d[-c(3, 17, 50, 51, 90), c("y", "A", "B", "C")]
}

test_that("three-factor interactions with hidden factors equal lme4, unbalanced and with aliased cells", {
  d <- three_factor_data()
  expect_lme4_fit(d, y ~ 1, ~ A + A:B:C, y ~ 1 + (1 | A) + (1 | A:B:C))
  # A fixed interaction whose factors are not main effects: cell means beside the intercept.
  expect_lme4_fit(d, y ~ A:B, ~ A:B:C, y ~ A:B + (1 | A:B:C))
  fit <- expect_lme4_fit(d, y ~ B + B:C, ~ A, y ~ B + B:C + (1 | A))
  # The Wald table lists the model's fixed terms only, not the hidden C.
  expect_identical(rownames(fit$aov), c("(Intercept)", "B", "B:C"))
  expect_equal(unname(fit$aov[, "df"]), c(1, 3, 8))
})

test_that("covariate slopes within subjects, as interactions whose factor is not a term, equal lme4", {
  od <- factor_columns(as.data.frame(nlme::Orthodont)[c("distance", "age", "Sex", "Subject")])
  # Independent random intercepts and slopes: Subject:age with Subject hidden in the second term.
  expect_lme4_fit(od, distance ~ age + Sex, ~ Subject + Subject:age,
                  distance ~ age + Sex + (1 | Subject) + (0 + age | Subject), c("Subject:age" = "Subject.1"))
  # A slope per sex without the age main effect: age is hidden in the fixed interaction.
  expect_lme4_fit(od, distance ~ Sex + Sex:age, ~ Subject, distance ~ Sex + Sex:age + (1 | Subject))
  sl <- factor_columns(as.data.frame(lme4::sleepstudy))
  expect_lme4_fit(sl, Reaction ~ Days, ~ Subject + Subject:Days,
                  Reaction ~ Days + (1 | Subject) + (0 + Days | Subject), c("Subject:Days" = "Subject.1"))
})

test_that("a fixed factorial with an empty cell and missing records equals lme4", {
  set.seed(2)
  d <- expand.grid(rep = 1:3, B = factor(1:3), A = factor(1:4), G = factor(1:6))
  d$y <- rnorm(nrow(d)) + rnorm(6)[d$G]
  d <- d[!(d$A == 2 & d$B == 3), ]
  d <- d[-sample(nrow(d), 20), c("y", "A", "B", "G")]
  expect_lme4_fit(d, y ~ A * B, ~ G, y ~ A * B + (1 | G))
})
