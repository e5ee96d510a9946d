# The result list of a main-road fit, checked against lme4 on the same data: fixed factor and
# covariate, one random factor (scaled identity), identity residual. These tests run once the
# engine fits models; until then the engine's answer makes them skip.

# nlme's Oats: yield ~ Variety + nitro, random Block; 72 plots.
oats_objects <- function(debug = 0L, ...) {
  d <- as.data.frame(nlme::Oats)
  df <- data.frame(yield = d$yield,
                   Variety = factor(as.character(d$Variety)),
                   nitro = d$nitro,
                   Block = factor(as.character(d$Block)),
                   units = seq_len(nrow(d)))
  n <- nrow(df)
  attr(df, "model.terms") <- list(
    fixed = list(Terms.obj = lmx_terms(yield ~ Variety + nitro),
                 Vars = list(Variety = lmx_vars_entry("Variety", levels(df$Variety)),
                             nitro = lmx_vars_entry("nitro", "nitro"))),
    random = list(Terms.obj = lmx_terms(~ Block, str_group = ""),
                  Vars = list(Block = lmx_vars_entry("Block", levels(df$Block)))),
    sparse = list(Terms.obj = lmx_terms(~ 1), Vars = list()))
  template <- attributes(lmx_objects()$data)
  for (a in c("dpmv", "mvUnits", "points.env", "Weights.col", "Offset.col", "vcc", "vcm", "last", "family"))
    attr(df, a) <- template[[a]]
  attr(df, "traits") <- list(lhs = "yield", mvar.method = "ISUV", thrlevels = 0L)
  resid <- list(units = list(
    list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P"),
    list(facnam = "units", model = c(units = "id"), levels = seq_len(n), uniq = seq_len(n),
         call = "id(units)", initial = NA)))
  attr(resid, "conditioning.factor") <- ""
  G <- list(Block = list(variance = list(model = "idv", size = nlevels(df$Block),
                                         initial = c(Block = 0.1), tgamma = "G", con = "P")))
  # Extra cycles after convergence bring the estimates to lme4's precision.
  list(data = df, known = list(obj = list(), info = list(), mef = list()), resid = resid, G = G,
       pred = NULL, opts = lmx_options(debug = debug, extra = 5L, ...))
}

fit_or_skip <- function(o) {
  res <- tryCatch(lmx_main(o), error = function(e) e)
  if (inherits(res, "error")) {
    if (grepl("Model fitting is not available", conditionMessage(res), fixed = TRUE))
      skip("fitting not available yet")
    stop(res)
  }
  res
}

lme4_oats <- function() {
  skip_if_not_installed("lme4")
  d <- as.data.frame(nlme::Oats)
  d$Variety <- factor(as.character(d$Variety))
  d$Block <- factor(as.character(d$Block))
  lme4::lmer(yield ~ Variety + nitro + (1 | Block), data = d, REML = TRUE,
             control = lme4::lmerControl(optCtrl = list(ftol_abs = 1e-14, xtol_abs = 1e-12)))
}

element_names <- c(
  "ifault", "converge", "nedf", "nwv", "nsing", "noeff", "equations", "design_col",
  "design_row_offset", "rnd_flvl", "csparse_id", "wrkv_col", "wrkv_row",
  "loglik", "sigma2", "deviance", "det", "vparameters", "nextvp", "score", "coefficients",
  "vcoeff", "residuals", "linear.predictors", "yssqu", "hat", "ai", "appstvar", "aov", "aodev",
  "trace", "cfixed", "design_val", "aom", "csparse_val", "wrkv_val",
  "vparameters.type", "vparameters.con", "max_num_threads")

test_that("a main-road fit returns the 39 elements in order, with their types and shapes", {
  fit <- fit_or_skip(oats_objects())
  expect_identical(names(fit), element_names)
  for (e in c("ifault", "converge", "nedf", "nwv", "nsing", "max_num_threads")) {
    expect_type(fit[[e]], "integer")
    expect_length(fit[[e]], 1)
  }
  for (e in c("loglik", "sigma2", "deviance", "det")) {
    expect_type(fit[[e]], "double")
    expect_length(fit[[e]], 1)
  }
  for (e in c("rnd_flvl", "aodev", "aom"))
    expect_null(fit[[e]], label = e)
  expect_identical(fit$converge, 1L)
  expect_identical(fit$nedf, 68L)

  params <- names(fit$vparameters)
  expect_length(params, fit$nwv)
  expect_identical(names(fit$nextvp), params)
  expect_identical(names(fit$vparameters.type), params)
  expect_identical(names(fit$vparameters.con), params)
  expect_true(all(nchar(fit$vparameters.type) == 1))
  expect_length(fit$ai, fit$nwv * (fit$nwv + 1) / 2)

  expect_identical(names(fit$coefficients), c("fixed", "random", "sparse"))
  expect_identical(names(fit$vcoeff), c("fixed", "random", "sparse"))
  expect_null(fit$coefficients$sparse)
  expect_null(fit$vcoeff$sparse)
  fixed <- fit$coefficients$fixed
  expect_identical(dimnames(fixed),
                   list(c("(Intercept)", "Variety_Golden Rain", "Variety_Marvellous", "Variety_Victory", "nitro"),
                        "effect"))
  terms <- attr(fixed, "terms")
  expect_s3_class(terms, "data.frame")
  expect_identical(terms$tname, c("(Intercept)", "Variety", "nitro"))
  expect_identical(terms$n, c(1L, 3L, 1L))
  expect_identical(rownames(fit$coefficients$random), paste0("Block_", sort(unique(as.character(nlme::Oats$Block)))))
  expect_length(fit$vcoeff$fixed, 5)
  expect_length(fit$vcoeff$random, 6)

  expect_identical(names(fit$yssqu), c("(Intercept)", "Variety", "nitro", "Block"))
  expect_identical(names(fit$noeff), names(fit$yssqu))
  expect_identical(colnames(fit$aov), c("id", "df", "denDF", "Finc", "Fcon", "M", "Fprob"))
  expect_identical(rownames(fit$trace)[1:4], c("LogLik", "Sigma2", "DF", "stepsz"))
  expect_identical(colnames(fit$trace), as.character(seq_len(ncol(fit$trace))))
  expect_length(fit$residuals, 72)
  expect_length(fit$linear.predictors, 72)
})

test_that("a main-road fit agrees with lme4", {
  m <- lme4_oats()
  fit <- fit_or_skip(oats_objects())
  tol <- 1e-5
  # The engine leaves out the constant (nedf / 2) log(2 pi) of the REML log-likelihood.
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = tol)
  expect_equal(fit$sigma2, sigma(m)^2, tolerance = tol)
  # Gamma parameterisation: the Block parameter is its ratio to sigma2.
  expect_equal(unname(fit$vparameters["Block"]) * fit$sigma2,
               as.numeric(lme4::VarCorr(m)$Block), tolerance = tol)

  # Fixed effects: estimable functions only, since the engine zeroes an aliased level.
  b <- fit$coefficients$fixed[, "effect"]
  beta <- lme4::fixef(m)
  expect_equal(unname(b["(Intercept)"] + b["Variety_Golden Rain"]), unname(beta["(Intercept)"]), tolerance = tol)
  expect_equal(unname(b["Variety_Marvellous"] - b["Variety_Golden Rain"]), unname(beta["VarietyMarvellous"]),
               tolerance = tol)
  expect_equal(unname(b["Variety_Victory"] - b["Variety_Golden Rain"]), unname(beta["VarietyVictory"]),
               tolerance = tol)
  expect_equal(unname(b["nitro"]), unname(beta["nitro"]), tolerance = tol)

  expect_equal(fit$linear.predictors, unname(fitted(m)), tolerance = tol)
  expect_equal(fit$residuals, unname(residuals(m)), tolerance = tol)
  blup <- lme4::ranef(m)$Block
  u <- fit$coefficients$random[, "effect"]
  expect_equal(unname(u[paste0("Block_", rownames(blup))]), blup[, 1], tolerance = tol)
})

test_that("debug prints the progress of the result list in order", {
  out <- capture.output(fit <- fit_or_skip(oats_objects(debug = 1L)))
  done <- grep("^Done ", out, value = TRUE)
  expect_identical(done, c("Done scalars", "Done vparameters", "Done sparse coefficients",
                           "Done random coefficients", "Done fixed coefficients and vcoeff",
                           "Done residuals", "Done yssqu", "Done noeff", "Done trace"))
})

test_that("the cfixed and aom options add their elements", {
  fit <- fit_or_skip(oats_objects(Cfixed = TRUE, aom = TRUE))
  expect_identical(names(fit), element_names)
  k <- attr(fit$cfixed, "ncols")
  expect_identical(length(fit$cfixed), as.integer(k * (k + 1) / 2))
  expect_identical(attr(fit$cfixed, "col_names"),
                   c("nitro", "Variety_Golden Rain", "Variety_Marvellous", "Variety_Victory", "(Intercept)"))
  expect_identical(names(fit$aom), c("R", "G"))
  expect_identical(colnames(fit$aom$R), c("rinvE", "stdCondRes"))
  expect_identical(dimnames(fit$aom$G)[[2]], c("ginvU", "stdCondBlup"))
  expect_identical(rownames(fit$aom$G), rownames(fit$coefficients$random))
  # With outlier statistics the engine's residual array holds four parts; the element the first.
  expect_length(fit$residuals, 72)
})

test_that("two crossed random factors agree with lme4", {
  skip_if_not_installed("lme4")
  d <- as.data.frame(lme4::Penicillin)
  d$plate <- factor(as.character(d$plate))
  d$sample <- factor(as.character(d$sample))
  # The likelihood is flat along the sample variance: lme4's default stopping rule leaves it 6e-5
  # short of the optimum, which bobyqa with a tight final radius reaches.
  m <- lme4::lmer(diameter ~ 1 + (1 | plate) + (1 | sample), data = d, REML = TRUE,
                  control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
  fit <- fit_or_skip(lmx_model(d[c("diameter", "plate", "sample")], diameter ~ 1, ~ plate + sample, extra = 5L))
  tol <- 1e-5
  expect_identical(fit$converge, 1L)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = tol)
  expect_equal(fit$sigma2, sigma(m)^2, tolerance = tol)
  vc <- as.data.frame(lme4::VarCorr(m))
  expect_equal(unname(fit$vparameters[c("plate", "sample")]) * fit$sigma2,
               vc$vcov[match(c("plate", "sample"), vc$grp)], tolerance = tol)
  expect_equal(unname(fit$coefficients$fixed[, "effect"]), unname(lme4::fixef(m)), tolerance = tol)
  re <- lme4::ranef(m)
  expect_equal(unname(fit$coefficients$random[paste0("plate_", rownames(re$plate)), "effect"]),
               re$plate[, 1], tolerance = tol)
  expect_equal(unname(fit$coefficients$random[paste0("sample_", rownames(re$sample)), "effect"]),
               re$sample[, 1], tolerance = tol)
  expect_equal(fit$residuals, unname(residuals(m)), tolerance = tol)
})

test_that("a model without random terms is the REML fit of the linear model, reached in one cycle", {
  d <- as.data.frame(nlme::Oats)
  df <- data.frame(yield = d$yield, Variety = factor(as.character(d$Variety)), nitro = d$nitro)
  fit <- fit_or_skip(lmx_model(df, yield ~ Variety + nitro, extra = 0L))
  lmfit <- lm(yield ~ Variety + nitro, data = df)
  expect_identical(fit$converge, 1L)
  expect_equal(ncol(fit$trace), 2L)
  expect_identical(fit$nedf, lmfit$df.residual)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(lmfit, REML = TRUE)), tolerance = 1e-8)
  expect_equal(fit$sigma2, summary(lmfit)$sigma^2, tolerance = 1e-10)
  expect_equal(fit$residuals, unname(residuals(lmfit)), tolerance = 1e-8)
})

test_that("the Wald table's incremental F values are the sequential Wald F of nlme's anova", {
  skip_if_not_installed("nlme")
  fit <- fit_or_skip(oats_objects())
  d <- as.data.frame(nlme::Oats)
  d$Variety <- factor(as.character(d$Variety))
  m <- nlme::lme(yield ~ Variety + nitro, random = ~ 1 | Block, data = d, method = "REML",
                 control = nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12))
  a <- anova(m)
  expect_identical(colnames(fit$aov), c("id", "df", "denDF", "Finc", "Fcon", "M", "Fprob"))
  expect_identical(rownames(fit$aov), c("(Intercept)", "Variety", "nitro"))
  expect_equal(unname(fit$aov[, "df"]), c(1, 2, 1))
  expect_equal(unname(fit$aov[, "Finc"]), unname(a[["F-value"]]), tolerance = 1e-6)
})

test_that("leverages and the fixed block of the inverse equal dense computations", {
  fit <- fit_or_skip(oats_objects(Cfixed = TRUE))
  d <- as.data.frame(nlme::Oats)
  d$Variety <- factor(as.character(d$Variety))
  d$Block <- factor(as.character(d$Block))
  # Equations in the engine's order: nitro, the three varieties (Golden Rain aliased), intercept.
  Wf <- cbind(d$nitro, (d$Variety == "Marvellous") + 0, (d$Variety == "Victory") + 0, 1)
  Z <- model.matrix(~ Block - 1, d)
  W <- cbind(Wf, Z)
  g <- fit$vparameters[["Block"]]
  Cinv <- solve(crossprod(W) + diag(c(rep(0, 4), rep(1 / g, ncol(Z)))))
  # "hat" is sigma2 x' C^-1 x, C the equations with the residual variance profiled out.
  expect_equal(fit$hat, unname(fit$sigma2 * rowSums((W %*% Cinv) * W)), tolerance = 1e-8)
  # "cfixed": sigma2 C^-1 over the fixed equations, the aliased one zero, packed by rows.
  full <- matrix(0, 5, 5)
  full[c(1, 3, 4, 5), c(1, 3, 4, 5)] <- fit$sigma2 * Cinv[1:4, 1:4]
  packed <- unlist(lapply(1:5, function(i) full[i, 1:i]))
  expect_equal(as.numeric(fit$cfixed), packed, tolerance = 1e-8)
})

test_that("the design matrix comes back in compressed rows over the equations", {
  fit <- fit_or_skip(oats_objects(design = TRUE))
  d <- as.data.frame(nlme::Oats)
  d$Variety <- factor(as.character(d$Variety))
  d$Block <- factor(as.character(d$Block))
  n <- nrow(d)
  expect_length(fit$design_row_offset, n + 1)
  dense <- matrix(0, n, 12)
  for (i in seq_len(n)) {
    k <- (fit$design_row_offset[i] + 1):fit$design_row_offset[i + 1]
    dense[i, fit$design_col[k]] <- fit$design_val[k]
  }
  # Column 1 the response, then the equations in the engine's order.
  expected <- cbind(d$yield, d$nitro, model.matrix(~ Variety - 1, d), 1, model.matrix(~ Block - 1, d))
  expect_equal(unname(dense), unname(expected))
  expect_identical(attr(fit$design_col, "col_names")[-1],
                   c("nitro", paste0("Variety_", levels(d$Variety)), "(Intercept)", paste0("Block_", levels(d$Block))))
})

test_that("record weights give lme4's weighted REML fit", {
  skip_if_not_installed("lme4")
  o <- lmx_objects(n = 60, seed = 5)
  set.seed(9)
  o$data$w <- runif(60, 0.5, 2)
  attr(o$data, "Weights.col") <- c(w = which(names(o$data) == "w"))
  o$opts$extra <- 5L
  fit <- lmx_main(o)
  m <- lme4::lmer(y ~ Site + x + (1 | Block), data = o$data, weights = w, REML = TRUE,
                  control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = 1e-6)
  expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5)
  expect_equal(unname(fit$vparameters["Block"]) * fit$sigma2, as.numeric(lme4::VarCorr(m)$Block), tolerance = 1e-5)
  expect_equal(fit$residuals, unname(residuals(m, type = "response")), tolerance = 1e-5)
})
