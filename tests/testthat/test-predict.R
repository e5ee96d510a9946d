# Prediction tables: predicted values, standard errors, SEDs and avsed checked against a dense
# computation from the fit's own variance parameters (X, Z, G, R written out in R) and against
# emmeans on the equivalent lmer fit; aliased cells, workspace shortage and bad requests.

# A 3 x 2 layout with three records a cell, six random blocks and a covariate; `drop` removes the
# records of one cell.
predict_data <- function(drop = NULL) {
  set.seed(20)
  d <- expand.grid(rep = 1:3, B = c("b1", "b2"), A = c("a1", "a2", "a3"))
  n <- nrow(d)
  d$Block <- factor(sample(rep(1:6, length.out = n)))
  d$x <- round(rnorm(n), 2)
  u <- rnorm(6, sd = 1.5)
  d$y <- 10 + as.integer(d$A) + 0.5 * (d$B == "b2") * as.integer(d$A) + 0.8 * d$x + u[d$Block] + rnorm(n)
  if (!is.null(drop)) d <- d[!(d$A == drop[1] & d$B == drop[2]), ]
  d <- data.frame(y = d$y, A = factor(as.character(d$A)), B = factor(as.character(d$B)), x = d$x,
                  Block = factor(as.character(d$Block)))
  rownames(d) <- NULL
  d
}

predict_fit <- function(d, classify, pred = list(), fixed = y ~ A * B + x, ...) {
  o <- lmx_model(d, fixed, ~ Block, extra = 5L, ...)
  o$pred <- modifyList(list(classify = classify, vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L),
                       pred)
  lmx_main(o)
}

# Cell rows of the classify table with equal weights over the other fixed factors and x at its
# mean, on R's own (full-rank) coding of the fixed model.
dense_table <- function(fit, d, classify, fixed = y ~ A * B + x, random = "Block", wB = c(0.5, 0.5)) {
  tt <- delete.response(terms(fixed))
  X <- model.matrix(fixed, d)
  keep <- !is.na(coef(lm(fixed, d)))
  X <- X[, keep, drop = FALSE]
  grid <- expand.grid(B = levels(d$B), A = levels(d$A))[, c("A", "B")]
  grid$x <- mean(d$x)
  M <- model.matrix(tt, grid, xlev = list(A = levels(d$A), B = levels(d$B)))[, keep, drop = FALSE]
  key <- interaction(grid[classify], drop = TRUE, lex.order = TRUE)
  w <- if ("B" %in% classify) rep(1, nrow(grid)) else wB[as.integer(grid$B)] * nlevels(d$B)
  L <- do.call(rbind, lapply(split(seq_len(nrow(grid)), key),
                             function(i) colMeans(w[i] * M[i, , drop = FALSE])))
  s2 <- fit$sigma2
  V <- s2 * diag(nrow(d))
  for (r in random) {
    Z <- model.matrix(~ 0 + f, data.frame(f = interaction(d[strsplit(r, ":")[[1]]], drop = TRUE)))
    V <- V + fit$vparameters[[r]] * s2 * tcrossprod(Z)
  }
  Vi <- solve(V)
  C <- solve(crossprod(X, Vi %*% X))
  b <- C %*% crossprod(X, Vi %*% d$y)
  vc <- L %*% C %*% t(L)
  sed <- sqrt(outer(diag(vc), diag(vc), "+") - 2 * vc)
  list(value = drop(L %*% b), se = sqrt(diag(vc)), vcov = vc, sed = sed)
}

packed <- function(m) unlist(lapply(seq_len(nrow(m)), function(i) m[i, seq_len(i)]))
packed_strict <- function(m) unlist(lapply(seq_len(nrow(m))[-1], function(i) m[i, seq_len(i - 1)]))

test_that("one factor and a two-factor table equal the dense computation, with SEDs and avsed", {
  d <- predict_data()
  for (classify in list("A", c("A", "B"))) {
    fit <- predict_fit(d, classify, list(vcov = 1L, sed = 1L))
    ref <- dense_table(fit, d, classify)
    p <- fit$predictions
    expect_named(p, c("pvals", "avsed", "vcov", "sed"))
    pv <- p$pvals
    expect_named(pv, c(classify, "predicted.value", "std.error", "status"))
    expect_equal(pv$predicted.value, unname(ref$value), tolerance = 1e-6)
    expect_equal(pv$std.error, unname(ref$se), tolerance = 1e-6)
    expect_equal(p$vcov, unname(packed(ref$vcov)), tolerance = 1e-6)
    expect_equal(p$sed, unname(packed_strict(ref$sed)), tolerance = 1e-6)
    s <- packed_strict(ref$sed)
    expect_equal(unname(p$avsed), c(min(s), mean(s), max(s)), tolerance = 1e-6)
    expect_named(p$avsed, c("min", "mean", "max"))
    expect_true(all(pv$status == "Estimable"))
  }
  expect_identical(pv$A, rep(c("a1", "a2", "a3"), each = 2))
  expect_identical(pv$B, rep(c("b1", "b2"), 3))
})

test_that("without SEDs the table has avsed overall, the root mean square SED", {
  d <- predict_data()
  fit <- predict_fit(d, "A")
  ref <- dense_table(fit, d, "A")
  p <- fit$predictions
  expect_named(p, c("pvals", "avsed"))
  expect_equal(p$pvals$predicted.value, unname(ref$value), tolerance = 1e-6)
  expect_equal(unname(p$avsed), sqrt(mean(packed_strict(ref$sed)^2)), tolerance = 1e-6)
  expect_named(p$avsed, "overall")
  h <- attr(p$pvals, "heading")
  expect_match(h, "^- The predictions are obtained by averaging across the hypertable\n")
  expect_match(h, "- The simple averaging set: B\n", fixed = TRUE)
  expect_match(h, "- The ignored set: Block\n", fixed = TRUE)
  expect_match(h, "- x evaluated at average value of ", fixed = TRUE)
})

test_that("without extra cycles the table still comes from a cycle after convergence", {
  # Formed in the converging cycle itself, before its update, the standard errors would be 2e-4
  # away from those at the reported variance parameters.
  d <- predict_data()
  o <- lmx_model(d, y ~ A * B + x, ~ Block)
  o$pred <- list(classify = "A", vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
  fit <- lmx_main(o)
  ref <- dense_table(fit, d, "A")
  expect_equal(fit$predictions$pvals$predicted.value, unname(ref$value), tolerance = 1e-5)
  expect_equal(fit$predictions$pvals$std.error, unname(ref$se), tolerance = 1e-5)
})

test_that("two random terms, explicit weights and an ignored covariate term", {
  d <- predict_data()
  set.seed(5)
  d$y <- d$y + rnorm(18, sd = 0.8)[interaction(d$Block, d$A, drop = TRUE)]
  o <- lmx_model(d, y ~ A * B + x, ~ Block + Block:A, extra = 5L)
  o$pred <- list(classify = "A", vcov = 0L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
  fit <- lmx_main(o)
  expect_gt(fit$vparameters[["Block:A"]], 0.01)
  ref <- dense_table(fit, d, "A", random = c("Block", "Block:A"))
  p <- fit$predictions
  expect_equal(p$pvals$predicted.value, unname(ref$value), tolerance = 1e-6)
  expect_equal(p$pvals$std.error, unname(ref$se), tolerance = 1e-6)
  expect_equal(p$sed, unname(packed_strict(ref$sed)), tolerance = 1e-6)
  expect_match(attr(p$pvals, "heading"), "- The ignored set: Block\n")

  # B weighted 1:3; the covariate term left out, so x counts as 0 rather than at its mean.
  o$pred <- list(classify = "A", average = list(B = c(0.25, 0.75)), ignore = "x", vcov = 0L, sed = 0L,
                 parallel = 0L, aliased = 0L, direct = 0L)
  fit <- lmx_main(o)
  ref <- dense_table(fit, d, "A", random = c("Block", "Block:A"), wB = c(0.25, 0.75))
  xcoef <- fit$coefficients$fixed["x", 1]
  p <- fit$predictions
  expect_equal(p$pvals$predicted.value, unname(ref$value) - xcoef * mean(d$x), tolerance = 1e-6)
  h <- attr(p$pvals, "heading")
  expect_match(h, "- B levels are weighted with weights: 0.25 0.75\n", fixed = TRUE)
  expect_match(h, "- x is ignored in this prediction\n", fixed = TRUE)
})

test_that("a fixed model with an interaction and no random term equals emmeans on lm", {
  skip_if_not_installed("emmeans")
  d <- predict_data(drop = c("a3", "b2"))
  o <- lmx_model(d, y ~ A * B + x, NULL)
  m <- lm(y ~ A * B + x, d)
  for (classify in list("B", c("A", "B"))) {
    o$pred <- list(classify = classify, vcov = 0L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
    p <- lmx_main(o)$predictions
    s <- as.data.frame(summary(emmeans::emmeans(m, as.formula(paste("~", paste(rev(classify), collapse = ":"))))))
    ok <- !is.na(s$emmean)
    expect_identical(p$pvals$status, ifelse(ok, "Estimable", "Aliased"))
    expect_equal(p$pvals$predicted.value[ok], s$emmean[ok], tolerance = 1e-6)
    expect_equal(p$pvals$std.error[ok], s$SE[ok], tolerance = 1e-6)
  }
  o$pred <- list(classify = "A", vcov = 0L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
  p <- lmx_main(o)$predictions
  expect_identical(p$pvals$status, c("Estimable", "Estimable", "Aliased"))
  pairs_ab <- as.data.frame(summary(pairs(emmeans::emmeans(m, ~ A), adjust = "none")))
  expect_equal(p$sed[1], pairs_ab$SE[1], tolerance = 1e-6)
  expect_identical(p$sed[2:3], c(1e37, 1e37))
})

test_that("a weighted fixed model equals emmeans on the weighted lm", {
  skip_if_not_installed("emmeans")
  d <- predict_data(drop = c("a3", "b2"))
  set.seed(4)
  d$w <- runif(nrow(d), 0.5, 2)
  o <- lmx_model(d, y ~ A + B + x, NULL)
  attr(o$data, "Weights.col") <- c(w = which(names(d) == "w"))
  o$pred <- list(classify = "A", vcov = 0L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
  p <- lmx_main(o)$predictions
  em <- emmeans::emmeans(lm(y ~ A + B + x, d, weights = w), ~ A)
  s <- as.data.frame(summary(em))
  expect_equal(p$pvals$predicted.value, s$emmean, tolerance = 1e-6)
  expect_equal(p$pvals$std.error, s$SE, tolerance = 1e-6)
  expect_equal(p$sed, as.data.frame(summary(pairs(em, adjust = "none")))$SE[c(1, 2, 3)], tolerance = 1e-6)
})

test_that("predictions equal emmeans on the lmer fit", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("emmeans")
  d <- predict_data()
  m <- lme4::lmer(y ~ A * B + x + (1 | Block), data = d, REML = TRUE,
                  control = lme4::lmerControl(optCtrl = list(ftol_abs = 1e-14, xtol_abs = 1e-12)))
  for (classify in list("A", c("A", "B"))) {
    fit <- predict_fit(d, classify, list(sed = 1L))
    # emmeans turns its first factor fastest; the table turns its last fastest.
    em <- emmeans::emmeans(m, as.formula(paste("~", paste(rev(classify), collapse = ":"))), lmer.df = "asymptotic")
    s <- as.data.frame(summary(em))
    pv <- fit$predictions$pvals
    expect_equal(pv$predicted.value, s$emmean, tolerance = 1e-6)
    expect_equal(pv$std.error, s$SE, tolerance = 1e-6)
    # emmeans orders the pairs (1,2), (1,3), ..., (2,3), ...; the table's SEDs run by rows.
    k <- nrow(s)
    ij <- t(combn(k, 2))
    se <- as.data.frame(summary(pairs(em, adjust = "none")))$SE
    m_sed <- matrix(0, k, k)
    m_sed[ij] <- se
    m_sed[ij[, 2:1]] <- se
    expect_equal(fit$predictions$sed, packed_strict(m_sed), tolerance = 1e-6)
  }
})

test_that("a cell absent from the data is Aliased, and means that need it too", {
  d <- predict_data(drop = c("a3", "b2"))
  fit <- predict_fit(d, c("A", "B"))
  pv <- fit$predictions$pvals
  aliased <- pv$A == "a3" & pv$B == "b2"
  expect_identical(pv$status, ifelse(aliased, "Aliased", "Estimable"))
  expect_identical(pv$std.error[aliased], 1e37)
  ref <- dense_table(fit, d, c("A", "B"))
  expect_equal(pv$predicted.value[!aliased], unname(ref$value[!aliased]), tolerance = 1e-6)
  expect_equal(pv$std.error[!aliased], unname(ref$se[!aliased]), tolerance = 1e-6)
  expect_match(attr(pv, "heading"), "- Aliased cells: 1\n", fixed = TRUE)
  # Asked for, an aliased cell shows the variance its row gets; it stays "Aliased".
  shown <- predict_fit(d, c("A", "B"), list(aliased = 1L))$predictions$pvals
  expect_identical(shown$status, pv$status)
  expect_lt(shown$std.error[aliased], 1e30)
  expect_identical(shown$std.error[!aliased], pv$std.error[!aliased])

  a <- predict_fit(d, "A", list(sed = 1L))$predictions
  expect_identical(a$pvals$status, c("Estimable", "Estimable", "Aliased"))
  # SEDs with the aliased third level are 1e37; the summary covers the one estimable pair.
  expect_identical(a$sed[2:3], c(1e37, 1e37))
  expect_equal(unname(a$avsed[["min"]]), a$sed[1])
  b <- predict_fit(d, "B")$predictions$pvals
  expect_identical(b$status, c("Estimable", "Aliased"))
})

test_that("a prediction workspace too small for the table gives the message and the fit returns", {
  d <- predict_data()
  msgs <- character(0)
  fit <- withCallingHandlers(predict_fit(d, c("A", "B"), list(vcov = 1L), pworkspace = 40),
                             warning = function(w) {
                               msgs <<- c(msgs, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_true(any(grepl("Insufficient workspace for prediction", msgs, fixed = TRUE)))
  expect_true(any(grepl("pworkspace option", msgs, fixed = TRUE)))
  expect_null(fit$predictions)
  expect_true(is.finite(fit$loglik))
})

test_that("design points over two coordinates need a classify name for the second coordinate", {
  d <- predict_data()
  expect_error(predict_fit(d, c("A", "x"), list(design.points = list(x = matrix(1:4, 2)))),
               "x has design points of 2 coordinates; the 1 classify names after it must take the others",
               fixed = TRUE)
})

test_that("parallel classify factors take their values together", {
  d <- predict_data()
  crossed <- predict_fit(d, c("A", "B"), list(vcov = 1L))$predictions
  pick <- c(1, 4, 5)  # (a1, b1), (a2, b2), (a3, b1) of the crossed table
  fit <- predict_fit(d, c("A", "B"), list(parallel = 1L, levels = list(A = 1:3, B = c(1, 2, 1)), vcov = 1L))
  pv <- fit$predictions$pvals
  expect_identical(pv$A, c("a1", "a2", "a3"))
  expect_identical(pv$B, c("b1", "b2", "b1"))
  expect_equal(pv$predicted.value, crossed$pvals$predicted.value[pick], tolerance = 1e-10)
  expect_equal(pv$std.error, crossed$pvals$std.error[pick], tolerance = 1e-10)
  ref <- dense_table(fit, d, c("A", "B"))
  expect_equal(fit$predictions$vcov, unname(packed(ref$vcov[pick, pick])), tolerance = 1e-6)
  # Lists of unequal length: the table cannot be formed and the call ends with the messages.
  msgs <- character(0)
  expect_error(withCallingHandlers(predict_fit(d, c("A", "B"), list(parallel = 1L)), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), "Prediction aborted", fixed = TRUE)
  expect_true(any(grepl("PARALLEL lists not all the same length.", msgs, fixed = TRUE)))
})

test_that("a classify name not in the model ends the call cleanly", {
  d <- predict_data()
  expect_error(predict_fit(d, "Site"), "Site is not in the model, unable to predict using it", fixed = TRUE)
  expect_error(predict_fit(d, c("A", "Z")), "Z is not in the model, unable to predict using it", fixed = TRUE)
  expect_error(predict_fit(d, c("A", "")), " is not in the model, unable to predict using it", fixed = TRUE)
  expect_error(predict_fit(d, c("A", "A")), "A is named twice in classify", fixed = TRUE)
  # Levels outside the factor's range give rows without that factor: not estimable, labelled
  # by number.
  odd <- predict_fit(d, "A", list(levels = list(A = c(0, 2, 7))))$predictions$pvals
  expect_identical(odd$status, c("Aliased", "Estimable", "Aliased"))
  expect_identical(odd$A[2], "a2")
  # The process goes on: a good request right after works.
  expect_length(predict_fit(d, "B")$predictions$pvals$predicted.value, 2)
})

test_that("a covariate classified at given values and a main-effects model", {
  d <- predict_data()
  fit <- predict_fit(d, "x", list(levels = list(x = c(-1, 0, 2))), fixed = y ~ A + x)
  pv <- fit$predictions$pvals
  expect_identical(pv$x, c(-1, 0, 2))
  b <- fit$coefficients
  X <- model.matrix(y ~ A + x, d)
  s2 <- fit$sigma2
  Z <- model.matrix(~ 0 + Block, d)
  Vi <- solve(fit$vparameters[["Block"]] * s2 * tcrossprod(Z) + s2 * diag(nrow(d)))
  C <- solve(crossprod(X, Vi %*% X))
  beta <- C %*% crossprod(X, Vi %*% d$y)
  L <- cbind(1, matrix(c(1, 1) / 3, 3, 2, byrow = TRUE), c(-1, 0, 2))
  expect_equal(pv$predicted.value, drop(L %*% beta), tolerance = 1e-6)
  expect_equal(pv$std.error, sqrt(diag(L %*% C %*% t(L))), tolerance = 1e-6)
})
