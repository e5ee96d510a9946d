# A response far from zero with some responses missing: the mean of the present responses comes
# off for the fit as it does without missing records, and the missing records' own equations (their
# mv_<record> coefficients, the predictions of their responses) take it back with the intercept.
# Checked against the dense REML optimum and BLUPs over the observed records, the fit of the
# response near zero and the fit without the records that lack a response.

# 70 animals related by a known matrix K, three records each, spread about 1.
centring_animals <- function() {
  set.seed(2)
  na <- 70
  L <- matrix(rnorm(na * na), na, na) / sqrt(na)
  K <- crossprod(L) + diag(na) * 0.3
  u <- drop(t(chol(K)) %*% rnorm(na)) * 0.7
  d <- data.frame(Animal = factor(rep(seq_len(na), each = 3)), Herd = factor(rep(c("h1", "h2", "h3"), na)),
                  x = round(rnorm(3 * na), 2))
  d$y <- 1 + 0.4 * as.integer(d$Herd) + 0.3 * d$x + u[d$Animal] + rnorm(3 * na, sd = 0.8)
  list(d = d, K = K)
}

# y ~ Herd + x with the random term vm(Animal, K); `design` asks for the design rows.
centring_vm_objects <- function(d, K, design = FALSE) {
  o <- lmx_model(d, y ~ Herd + x, ~ Animal, extra = 5L, maxit = 40L, design = design)
  mt <- attr(o$data, "model.terms")
  mt$random$Vars$Animal$FunGroup <- mt$random$Vars$Animal$Fun <- "vm"
  attr(o$data, "model.terms") <- mt
  o$known <- list(obj = list(K = K),
                  info = list(Animal = list(singG = "", inverse = 0L, sparse = 0L, kelmoro = 0L, logdet = NA_real_,
                                            geneticGroups = c(0L, 0L), Source = "K")),
                  mef = list())
  o$G <- list(Animal = list(variance = list(model = "vm", size = nrow(K), initial = NA),
                            Animal = list(initial = c(Animal = 0.1), tgamma = "G", con = "P")))
  o
}

centring_loglik <- function(fit) fit$loglik - fit$nedf / 2 * log(2 * pi)

test_that("a known-relationship model with 5 of 210 responses missing fits a response 1e6 or 1e7 from zero exactly", {
  an <- centring_animals()
  miss <- c(7, 50, 101, 150, 199)
  obs <- setdiff(seq_len(nrow(an$d)), miss)
  gap <- function(shift) {
    d <- an$d
    d$y <- d$y + shift
    d$y[miss] <- NA
    d
  }
  near <- lmx_main(centring_vm_objects(gap(0), an$K))

  # The dense REML optimum over the observed records (REML is invariant to the shift, so the
  # reference keeps the response near zero and all its digits), and the GLS and BLUPs at the fit's
  # own parameters.
  X <- model.matrix(~ Herd + x, an$d)
  Z <- model.matrix(~ 0 + Animal, an$d)
  ZKZ <- Z %*% an$K %*% t(Z)
  y <- an$d$y
  H <- function(g) g * ZKZ[obs, obs] + diag(length(obs))
  opt <- optimize(function(lg) lmx_profiled_reml(y[obs], X[obs, ], H(exp(lg)), ncol(X))$negll, c(-5, 3), tol = 1e-12)
  ref_ll <- -opt$objective - (length(obs) - ncol(X)) / 2 * log(2 * pi)
  ref_g <- exp(opt$minimum)

  for (shift in c(1e6, 1e7)) {
    info <- paste("shift", shift)
    r <- lmx_fit_warnings(centring_vm_objects(gap(shift), an$K, design = TRUE))
    fit <- r$fit
    expect_identical(fit$converge, 1L, info = info)
    expect_identical(r$msgs, character(0), info = info)
    expect_equal(centring_loglik(fit), ref_ll, tolerance = 1e-7, info = info)
    expect_equal(fit$vparameters[["Animal"]], ref_g, tolerance = 1e-5, info = info)
    g <- fit$vparameters[["Animal"]]
    s2 <- fit$sigma2
    expect_equal(s2, lmx_profiled_reml(y[obs], X[obs, ], H(g), ncol(X))$s2, tolerance = 1e-6, info = info)
    Hi <- solve(H(g))
    b <- solve(crossprod(X[obs, ], Hi %*% X[obs, ]), crossprod(X[obs, ], Hi %*% y[obs]))
    u <- drop(g * an$K %*% t(Z[obs, ]) %*% Hi %*% (y[obs] - X[obs, ] %*% b))
    fx <- fit$coefficients$fixed[, "effect"]
    expect_equal(fx[["(Intercept)"]] - shift, b[1], tolerance = 1e-6, info = info)
    expect_equal(unname(fx[c("Herd_h2", "Herd_h3", "x")]), b[2:4], tolerance = 1e-6, info = info)
    expect_equal(unname(fit$coefficients$random[paste0("Animal_", 1:70), "effect"]), u, tolerance = 1e-6, info = info)
    mv <- fit$coefficients$sparse
    expect_identical(rownames(mv), paste0("mv_", miss), info = info)
    expect_equal(unname(mv[, "effect"]) - shift, unname(drop(X[miss, ] %*% b + Z[miss, ] %*% u)), tolerance = 1e-6,
                 info = info)

    # The fit of the response near zero, every result that carries the mean shifted back.
    expect_equal(centring_loglik(fit), centring_loglik(near), tolerance = 1e-9, info = info)
    expect_equal(fit$vparameters, near$vparameters, tolerance = 1e-7, info = info)
    expect_equal(fit$sigma2, near$sigma2, tolerance = 1e-7, info = info)
    cf <- fit$coefficients
    cf$fixed["(Intercept)", ] <- cf$fixed["(Intercept)", ] - shift
    cf$sparse[, ] <- cf$sparse[, ] - shift
    expect_equal(cf, near$coefficients, tolerance = 1e-7, info = info)
    expect_equal(fit$vcoeff, near$vcoeff, tolerance = 1e-7, info = info)
    expect_equal(fit$linear.predictors - shift, near$linear.predictors, tolerance = 1e-7, info = info)
    expect_equal(fit$residuals, near$residuals, tolerance = 1e-7, info = info)
    # The design rows handed back hold the user's response, with missing responses or without.
    whole <- lmx_main(centring_vm_objects(gap(shift)[obs, ], an$K, design = TRUE))
    response <- function(f) f$design_val[f$design_row_offset[-length(f$design_row_offset)] + 1]
    expect_equal(response(fit)[obs], gap(shift)$y[obs], tolerance = 1e-13, info = info)
    expect_identical(response(fit)[miss], rep(NA_real_, length(miss)), info = info)
    expect_equal(response(whole), gap(shift)$y[obs], tolerance = 1e-13, info = info)

    # The fit without the records that lack a response, Wald tests included.
    expect_equal(centring_loglik(fit), centring_loglik(whole), tolerance = 1e-9, info = info)
    expect_equal(fit$vparameters, whole$vparameters, tolerance = 1e-7, info = info)
    expect_equal(fit$sigma2, whole$sigma2, tolerance = 1e-7, info = info)
    expect_equal(fit$aov, whole$aov, tolerance = 1e-7, info = info)
  }
})

# Each model with 4 to 18 missing responses, fitted at `shift` and near zero: `constant` names the
# fixed effects that carry the mean. A model the centring cannot reach (`centred` FALSE) warns.
centring_cases <- function() {
  miss <- c(4, 9, 33, 50)
  main <- function(shift, edit = identity) {
    o <- lmx_objects(n = 60, seed = 5)
    o$data$y <- o$data$y + shift
    o <- edit(o)
    o$data$y[miss] <- NA
    o$opts$extra <- 5L
    o
  }
  weights <- function(o) {
    set.seed(9)
    o$data$w <- runif(60, 0.5, 2)
    o$data$w[c(9, 12)] <- NA
    o$data$w[33] <- 0
    attr(o$data, "Weights.col") <- c(w = which(names(o$data) == "w"))
    o
  }
  offset <- function(o) {
    set.seed(9)
    o$data$off <- rnorm(60)
    o$data$y <- o$data$y + o$data$off
    attr(o$data, "Offset.col") <- c(off = which(names(o$data) == "off"))
    o
  }
  no_intercept <- function(o) {
    d <- o$data
    d$units <- NULL
    lmx_model(d, y ~ 0 + Site + x, ~ Block)
  }
  sparse_site <- function(o) {
    mt <- attr(o$data, "model.terms")
    mt$fixed <- list(Terms.obj = lmx_terms(y ~ x), Vars = list(x = lmx_vars_entry("x", "x")))
    mt$sparse <- list(Terms.obj = lmx_terms(~ Site), Vars = list(Site = lmx_vars_entry("Site", levels(o$data$Site))))
    attr(o$data, "model.terms") <- mt
    o
  }
  sections <- function(shift) {
    set.seed(21)
    d <- data.frame(g = factor(rep(1:20, each = 6)), A = factor(rep(c("a", "b", "c"), length.out = 120)), x = rnorm(120))
    d$y <- shift + 1 + 0.5 * d$x + rnorm(20)[d$g] + rnorm(120) * c(0.5, 1, 2)[d$A]
    d <- d[order(d$A), ]
    rownames(d) <- NULL
    d$y[c(3, 44, 80, 111)] <- NA
    o <- lmx_model(d, y ~ x, ~ g, extra = 5L, maxit = 60L)
    o$resid <- lmx_residual_sections(d, "A")
    o
  }
  slope <- function(shift) {
    set.seed(7)
    d <- data.frame(g = factor(rep(1:15, each = 8)), x = round(runif(120, 0, 5), 1))
    d$y <- shift + 0.5 * d$x + rnorm(15, sd = 1.5)[d$g] + rnorm(15, sd = 0.4)[d$g] * d$x + rnorm(120)
    set.seed(3)
    d$y[sort(sample(120, 18))] <- NA
    lmx_group_model(d, y ~ x, c("g", "g:x"), list(lmx_us_component(diag(2) * 0.1), lmx_id_component(d, "g")),
                    extra = 5L, maxit = 60L)
  }
  traits <- function(shift) {
    set.seed(11)
    block <- factor(rep(1:12, each = 4))
    u <- matrix(rnorm(24), 12)
    Y <- shift + cbind(1 + u[block, 1], 2 + u[block, 2]) + matrix(rnorm(96) * 0.8, 48)
    Y[c(3, 8, 14, 33), 2] <- NA
    Y[c(5, 20), 1] <- NA
    start <- matrix(c(0.5, 0.2, 0.2, 0.5), 2)
    lmx_mv_model(data.frame(y1 = Y[, 1], y2 = Y[, 2], Block = block), c("y1", "y2"), R = start,
                 random = list(Block = start), extra = 5L)
  }
  list(
    list(name = "random intercept", build = function(s) main(s), constant = "(Intercept)", centred = TRUE),
    list(name = "weights, a missing response weighted 0 or NA", build = function(s) main(s, weights),
         constant = "(Intercept)", centred = TRUE),
    list(name = "offset", build = function(s) main(s, offset), constant = "(Intercept)", centred = TRUE),
    list(name = "a factor's full set of levels", build = function(s) main(s, no_intercept),
         constant = c("Site_A", "Site_B", "Site_C"), centred = TRUE),
    list(name = "residual sections", build = sections, constant = "(Intercept)", centred = TRUE),
    list(name = "us intercept and slope", build = slope, constant = "(Intercept)", centred = TRUE),
    list(name = "a sparse term of the model's own", build = function(s) main(s, sparse_site), centred = FALSE),
    list(name = "two traits with missing traits", build = traits, centred = FALSE))
}

test_that("with missing responses a far response is centred wherever the model allows, and warned about elsewhere", {
  digits_lost <- "Digits of the residual sum of squares were lost to cancellation"
  shift <- 1e6
  for (cs in centring_cases()) {
    info <- cs$name
    r <- lmx_fit_warnings(cs$build(shift))
    fit <- r$fit
    if (!cs$centred) {
      expect_match(r$msgs, digits_lost, fixed = TRUE, all = FALSE, info = info)
      next
    }
    near <- lmx_main(cs$build(0))
    expect_identical(fit$converge, 1L, info = info)
    expect_identical(r$msgs, character(0), info = info)
    expect_equal(centring_loglik(fit), centring_loglik(near), tolerance = 1e-9, info = info)
    expect_equal(fit$vparameters, near$vparameters, tolerance = 1e-6, info = info)
    expect_equal(fit$sigma2, near$sigma2, tolerance = 1e-6, info = info)
    fx <- fit$coefficients$fixed[, "effect"]
    fx[cs$constant] <- fx[cs$constant] - shift
    expect_equal(fx, near$coefficients$fixed[, "effect"], tolerance = 1e-6, info = info)
    expect_equal(fit$coefficients$random, near$coefficients$random, tolerance = 1e-6, info = info)
    # A missing response without an equation (weight 0 or NA) keeps its 0.
    mv <- fit$coefficients$sparse[, "effect"]
    estimated <- fit$vcoeff$sparse > 0
    expect_true(any(estimated), info = info)
    mv[estimated] <- mv[estimated] - shift
    expect_equal(mv, near$coefficients$sparse[, "effect"], tolerance = 1e-6, info = info)
    expect_equal(fit$vcoeff, near$vcoeff, tolerance = 1e-6, info = info)
    expect_equal(fit$linear.predictors - shift, near$linear.predictors, tolerance = 1e-6, info = info)
  }
})
