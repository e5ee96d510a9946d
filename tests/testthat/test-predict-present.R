# Averaging over the combinations present in the data (!PRESENT) and the user's weights of the
# present cells (prwts), on an unbalanced two-factor layout with empty cells: predicted values
# L b and standard errors sqrt(diag(L V L')) with b, V from lm and L = W M built in R (M the rows
# of the nine A x B cells, W the weights the rules give).

# A and B of three levels, cells (a1, b3) and (a3, b2) empty, one to three records a cell.
present_data <- function() {
  set.seed(11)
  d <- expand.grid(rep = 1:3, B = c("b1", "b2", "b3"), A = c("a1", "a2", "a3"))
  d <- d[!(d$A == "a1" & d$B == "b3") & !(d$A == "a3" & d$B == "b2"), ]
  d <- d[-c(1, 2, 8, 14), ]
  d$y <- 10 + as.integer(d$A) + 2 * (d$B == "b2") - (d$B == "b3") * as.integer(d$A) + rnorm(nrow(d))
  d <- data.frame(y = d$y, A = factor(as.character(d$A)), B = factor(as.character(d$B)))
  rownames(d) <- NULL
  d
}

# The nine cells, A slowest, as the present weights list them with A named first.
cell_grid <- function(d) expand.grid(B = levels(d$B), A = levels(d$A))[, c("A", "B")]

present_ref <- function(d, fixed, W) {
  m <- lm(fixed, d)
  keep <- !is.na(coef(m))
  M <- model.matrix(delete.response(terms(fixed)), cell_grid(d), xlev = list(A = levels(d$A), B = levels(d$B)))
  L <- W %*% M[, keep, drop = FALSE]
  V <- vcov(m, complete = FALSE)
  vc <- L %*% V %*% t(L)
  list(value = drop(L %*% coef(m)[keep]), se = sqrt(diag(vc)), sed = sqrt(outer(diag(vc), diag(vc), "+") - 2 * vc))
}

present_fit <- function(d, fixed, pred) {
  o <- lmx_model(d, fixed, NULL)
  o$pred <- modifyList(list(vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L), pred)
  lmx_main(o)
}

strict_lower <- function(m) unlist(lapply(seq_len(nrow(m))[-1], function(i) m[i, seq_len(i - 1)]))

test_that("present averaging and explicit present weights equal L b and L V L'", {
  d <- present_data()
  n <- table(d$A, d$B)  # records per cell, A by B
  full <- as.vector(t(n)) > 0  # the nine cells in list order
  by_a <- function(w) t(sapply(1:3, function(a) ifelse(rep(1:3, each = 3) == a, w, 0)))
  # Within each A level, equal weights over its present B levels.
  W_present <- by_a(unlist(lapply(1:3, function(a) (n[a, ] > 0) / sum(n[a, ] > 0))))
  # B alone present: every B level occurs somewhere, so each A level averages all three.
  W_b <- by_a(rep(1 / 3, 9))
  w9 <- c(0.3, 0.7, 0, 0.2, 0.3, 0.5, 0.6, 0, 0.4)
  cases <- list(
    list(what = "classify A, A and B present", fixed = y ~ A * B,
         pred = list(classify = "A", present = list(c("A", "B")), sed = 1L), W = W_present),
    list(what = "classify A, B present", fixed = y ~ A + B, pred = list(classify = "A", present = "B"), W = W_b),
    list(what = "a full list of present weights", fixed = y ~ A * B,
         pred = list(classify = "A", present = list(c("A", "B"), prwts = w9)), W = by_a(w9)),
    # Seven weights for the seven present cells, in order.
    list(what = "a short list", fixed = y ~ A * B,
         pred = list(classify = "A", present = list(c("A", "B"), prwts = w9[full])), W = by_a(w9)),
    # Named B first, the weights run with B slowest; the table reorders them.
    list(what = "weights in another order", fixed = y ~ A * B,
         pred = list(classify = "A", present = list(c("B", "A"), prwts = as.vector(t(matrix(w9, 3))))), W = by_a(w9)),
    # A second present list: A's and B's present levels are taken each on their own, so every A
    # level averages the B levels the list keeps (b1 and b2), whatever A they occur with.
    list(what = "a second present list", fixed = y ~ A + B,
         pred = list(classify = "A", present = list("A", "B"), levels = list(B = c(1, 2))),
         W = by_a(rep(c(0.5, 0.5, 0), 3))),
    # Only b1 and b2 of the present factor B.
    list(what = "a level list on a present factor", fixed = y ~ A + B,
         pred = list(classify = "A", present = "B", levels = list(B = c(1, 2))),
         W = by_a(rep(c(0.5, 0.5, 0), 3))))
  for (cs in cases) {
    p <- present_fit(d, cs$fixed, cs$pred)$predictions
    ref <- present_ref(d, cs$fixed, cs$W)
    expect_true(all(p$pvals$status == "Estimable"), info = cs$what)
    expect_equal(p$pvals$predicted.value, unname(ref$value), tolerance = 1e-8, info = cs$what)
    expect_equal(p$pvals$std.error, unname(ref$se), tolerance = 1e-8, info = cs$what)
    if (!is.null(cs$pred$sed)) expect_equal(p$sed, unname(strict_lower(ref$sed)), tolerance = 1e-8, info = cs$what)
  }
  h <- attr(present_fit(d, y ~ A * B, cases[[3]]$pred)$predictions$pvals, "heading")
  expect_match(h, "- User supplied PRESENT weights: 0.30 0.70 0.00 0.20 0.30 0.50 0.60 0.00 0.40\n", fixed = TRUE)
  h <- attr(present_fit(d, y ~ A + B, cases[[2]]$pred)$predictions$pvals, "heading")
  expect_match(h, "- The present averaging set: B\n", fixed = TRUE)
})

test_that("a two-factor present table leaves its empty cells out", {
  d <- present_data()
  p <- present_fit(d, y ~ A * B, list(classify = c("A", "B"), present = list(c("A", "B"))))$predictions
  empty <- (p$pvals$A == "a1" & p$pvals$B == "b3") | (p$pvals$A == "a3" & p$pvals$B == "b2")
  expect_identical(p$pvals$status, ifelse(empty, "Aliased", "Estimable"))
  ref <- present_ref(d, y ~ A * B, diag(9))
  expect_equal(p$pvals$predicted.value[!empty], unname(ref$value[!empty]), tolerance = 1e-8)
  expect_match(attr(p$pvals, "heading"), " Empty cells: 2\n", fixed = TRUE)
})

test_that("present weights on empty cells are zeroed with the messages, bad lists leave the table out", {
  d <- present_data()
  w9 <- c(0.3, 0.5, 0.2, 0.2, 0.3, 0.5, 0.6, 0, 0.4)  # 0.2 on the empty (a1, b3)
  msgs <- character(0)
  p <- withCallingHandlers(
    present_fit(d, y ~ A * B, list(classify = "A", present = list(c("A", "B"), prwts = w9)))$predictions,
    warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_true(any(grepl("Errors in PREDICT: weights for empty cells", msgs, fixed = TRUE)))
  ref <- present_ref(d, y ~ A * B, t(sapply(1:3, function(a) ifelse(rep(1:3, each = 3) == a, replace(w9, 3, 0), 0))))
  expect_equal(p$pvals$predicted.value, unname(ref$value), tolerance = 1e-8)

  # A short list named in another order than the table's cannot be placed.
  bad <- list(classify = "A", present = list(c("B", "A"), prwts = rep(1 / 3, 7)))
  out <- capture.output(expect_error(present_fit(d, y ~ A * B, bad), "Prediction aborted", fixed = TRUE))
  expect_true(any(grepl("The PRWTS list is short and not in the order required", out, fixed = TRUE)))
})
