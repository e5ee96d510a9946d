# Design points in prediction tables: a covariate given points over two coordinates (a matrix)
# takes the first column and the next classify name the second, the two walked together, one cell
# per point; a factor given design points has one further level per point after its own, which no
# term's equations hold (a new level of a random factor predicts its fixed part). Values, standard
# errors and SEDs against lm on the same data, and against the mixed-model equations formed densely
# in R at the fit's variance parameters.

dp_data <- function() {
  set.seed(5)
  d <- data.frame(Site = factor(rep(c("A", "B", "C"), 12)), Block = factor(rep(1:6, each = 6)),
                  x = round(runif(36, 0, 4), 2), z = round(runif(36, 0, 2), 2))
  d$y <- 1 + as.integer(d$Site) + 0.6 * d$x - 0.8 * d$z + 0.3 * d$x * d$z + rnorm(6)[d$Block] +
    rnorm(36, sd = 0.3)
  d
}

dp_pred <- function(...) modifyList(list(vcov = 0L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L), list(...))

sed_of <- function(V) {
  D <- outer(diag(V), diag(V), "+") - 2 * V
  sqrt(D[upper.tri(D)])
}

test_that("design points over two coordinates predict at each point, the classify names walked together", {
  d <- dp_data()
  fixed <- y ~ Site + x + z + x:z
  m <- lm(fixed, d)
  P <- cbind(c(0.5, 1, 2.5, 3, 3.9), c(0.2, 1.5, 1, 0.7, 1.9))
  # Each point's rows over the three sites, equally weighted.
  nd <- data.frame(x = rep(P[, 1], each = 3), z = rep(P[, 2], each = 3), Site = levels(d$Site))
  L <- kronecker(diag(nrow(P)), t(rep(1 / 3, 3))) %*%
    model.matrix(delete.response(terms(m)), nd, xlev = list(Site = levels(d$Site)))
  V <- L %*% vcov(m) %*% t(L)
  o <- lmx_model(d, fixed)
  o$pred <- dp_pred(classify = c("x", "z"), design.points = list(x = P))
  p <- lmx_main(o)$predictions
  expect_identical(p$pvals$x, P[, 1])
  expect_identical(p$pvals$z, P[, 2])
  expect_equal(p$pvals$predicted.value, drop(L %*% coef(m)), tolerance = 1e-9)
  expect_equal(p$pvals$std.error, sqrt(diag(V)), tolerance = 1e-9)
  expect_equal(p$sed, sed_of(V), tolerance = 1e-9)
  # Given column by column with parallel, the same table.
  o$pred <- dp_pred(classify = c("x", "z"), design.points = list(x = P[, 1], z = P[, 2]), parallel = 1L)
  expect_equal(lmx_main(o)$predictions$pvals$predicted.value, p$pvals$predicted.value, tolerance = 1e-12)
})

test_that("design points without classify names for their further coordinates, or none at all, are refused", {
  d <- dp_data()
  o <- lmx_model(d, y ~ Site + x + z)
  P <- cbind(1:3, 3:1)
  for (cs in list(list(classify = "x", what = "x has design points of 2 coordinates"),
                  list(classify = c("x", "Site"), what = "Site takes a coordinate of design points but is not a covariate"))) {
    o$pred <- dp_pred(classify = cs$classify, design.points = list(x = P))
    expect_error(lmx_main(o), cs$what, fixed = TRUE)
  }
  # No points at all leave the table without cells: it is given up.
  o$pred <- dp_pred(classify = c("x", "z"), design.points = list(x = numeric(0)))
  msgs <- character(0)
  expect_error(withCallingHandlers(lmx_main(o), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), "Prediction aborted", fixed = TRUE)
  expect_true(any(grepl("W6VPRD FAILURE AA 100", msgs, fixed = TRUE)))
  expect_true(any(grepl("x has no values to predict at", msgs, fixed = TRUE)))
})

test_that("design points of a factor are further levels, predicted without that factor's effects", {
  d <- dp_data()
  o <- lmx_model(d, y ~ Site + x, ~ Block, extra = 5L)
  o$pred <- dp_pred(classify = "Block", design.points = list(Block = c(7, 8)), vcov = 1L)
  fit <- lmx_main(o)
  p <- fit$predictions
  # C of the mixed-model equations at the fit's parameters, scaled by sigma2.
  g <- fit$vparameters[["Block"]]
  X <- model.matrix(~ Site + x, d)
  Z <- model.matrix(~ Block - 1, d)
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)), cbind(crossprod(Z, X), crossprod(Z) + diag(6) / g))
  sol <- solve(C, c(crossprod(X, d$y), crossprod(Z, d$y)))
  fixed_part <- c(1, 1 / 3, 1 / 3, mean(d$x))
  L <- rbind(cbind(matrix(fixed_part, 6, 4, byrow = TRUE), diag(6)), cbind(matrix(fixed_part, 2, 4, byrow = TRUE), matrix(0, 2, 6)))
  V <- L %*% solve(C) %*% t(L) * fit$sigma2
  expect_length(p$pvals$predicted.value, 8)
  expect_equal(p$pvals$predicted.value, drop(L %*% sol), tolerance = 1e-7)
  expect_equal(p$pvals$std.error, sqrt(diag(V)), tolerance = 1e-7)
  expect_equal(p$vcov, V[upper.tri(V, diag = TRUE)], tolerance = 1e-7)
  expect_equal(p$sed, sed_of(V), tolerance = 1e-7)
  expect_identical(p$pvals$Block[1:6], levels(d$Block))
})
