# Marker effects back-solved from a genomic relationship model: G = s M M' (s the marker matrix's
# "scale") given as a known G-inverse, y = mu + Site + x + g + e. The marker model y = ... + M a + e
# with var(a) = s sigma_g^2 I is the same model, so its ridge-regression solution and the prediction
# error variances of a, formed densely, are what the fit must give. The term's variance ratio is held
# fixed, so the final pass works with exactly the ratio the ridge is given.

# Five records per animal (the main-road frame), so the animals come in multiples of 3.
marker_objects <- function(M, ratio, se = 1L, seed = 5) {
  o <- lmx_objects(n = 5 * nrow(M), seed = seed)
  s <- attr(M, "scale")
  o$data$y <- o$data$y + rep(drop(M %*% rnorm(ncol(M), sd = 0.1)), each = 5)
  vars <- attr(o$data, "model.terms")$random$Vars$Block
  vars$FunGroup <- "vm"
  vars$Fun <- "vm"
  mt <- attr(o$data, "model.terms")
  mt$random$Vars$Block <- vars
  attr(o$data, "model.terms") <- mt
  o$known <- list(obj = list(K = solve(s * tcrossprod(M))),
                  info = list(Block = list(singG = "", inverse = 1L, sparse = 0L, kelmoro = 0L,
                                           logdet = NA_real_, geneticGroups = c(0L, 0L), Source = "K")),
                  mef = list(effects = "Block", se = se, K = M))
  o$G <- list(Block = list(variance = list(model = "vm", size = nrow(M), initial = NA),
                           Block = list(initial = c(Block = ratio), tgamma = "G", con = "F")))
  o
}

marker_matrix <- function(animals, markers, seed) {
  set.seed(seed)
  M <- matrix(as.double(rbinom(animals * markers, 2, 0.4)), animals, markers,
              dimnames = list(NULL, paste0("snp", seq_len(markers))))
  attr(M, "scale") <- 1 / markers
  M
}

test_that("marker effects and their standard errors are the ridge regression of the marker model", {
  M <- marker_matrix(210, 300, 11)
  ratio <- 0.8
  o <- marker_objects(M, ratio)
  fit <- lmx_main(o)
  expect_identical(names(fit$meff), "Block")
  expect_identical(dimnames(fit$meff$Block), list(colnames(M), c("effect", "se")))

  df <- o$data
  X <- model.matrix(~ Site + x, df)
  W <- cbind(X, model.matrix(~ Block - 1, df) %*% M)
  q <- ncol(X)
  # var(g) = ratio sigma2 s M M' = var(M a) with var(a) = ratio s sigma2 I.
  C <- crossprod(W)
  C[-(1:q), -(1:q)] <- C[-(1:q), -(1:q)] + diag(ncol(M)) / (ratio * attr(M, "scale"))
  Ci <- solve(C)
  a <- (Ci %*% crossprod(W, df$y))[-(1:q)]
  expect_equal(unname(fit$meff$Block[, "effect"]), a, tolerance = 1e-8)
  expect_equal(unname(fit$meff$Block[, "se"]), unname(sqrt(fit$sigma2 * diag(Ci)[-(1:q)])), tolerance = 1e-8)
})

test_that("without standard errors the element is one column of effects", {
  M <- marker_matrix(42, 60, 2)
  fit <- lmx_main(marker_objects(M, 0.5, se = 0L))
  expect_identical(dimnames(fit$meff$Block), list(colnames(M), "effect"))
  expect_false(anyNA(fit$meff$Block))
})

test_that("a marker matrix with a row count other than the factor's levels gives a warning and NA", {
  M <- marker_matrix(42, 60, 2)
  o <- marker_objects(M, 0.5)
  short <- M[-42, ]
  attr(short, "scale") <- attr(M, "scale")
  o$known$mef$K <- short
  msgs <- character(0)
  fit <- withCallingHandlers(lmx_main(o), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_match(msgs, "meff factor has 42 levels but the marker matrix has 41 rows.", fixed = TRUE, all = FALSE)
  expect_true(all(is.na(fit$meff$Block)))
})

test_that("a sparse G-inverse gives no marker effects, with a warning", {
  M <- marker_matrix(42, 60, 2)
  o <- marker_objects(M, 0.5, se = 0L)
  Ki <- o$known$obj$K
  idx <- which(lower.tri(Ki, diag = TRUE), arr.ind = TRUE)
  idx <- idx[order(idx[, 1], idx[, 2]), ]
  o$known$obj$K <- cbind(idx, Ki[idx])
  o$known$info$Block$sparse <- 1L
  msgs <- character(0)
  fit <- withCallingHandlers(lmx_main(o), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_match(msgs, "Not doing marker effects for giv type 7", fixed = TRUE, all = FALSE)
  expect_true(all(fit$meff$Block == 0))
})
