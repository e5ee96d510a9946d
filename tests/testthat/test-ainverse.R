# A-inverse of a pedigree. Expected matrices come from dense tabular relationship matrices built
# here in R and inverted with solve(), never from earlier output of the entry point.

ainv_par <- lmx_ainverse_par
ainv <- function(par) .Call("ainverse", par, PACKAGE = "lumexa")
err_msg <- function(expr) tryCatch({ expr; NA_character_ }, error = function(e) conditionMessage(e))

# Dense symmetric matrix from the lower-triangle triples; repeated cells add up.
dense <- function(tr, n) {
  M <- matrix(0, n, n)
  for (k in seq_len(nrow(tr))) M[tr[k, 1], tr[k, 2]] <- M[tr[k, 1], tr[k, 2]] + tr[k, 3]
  M + t(M) - diag(diag(M), n)
}

# Classic tabular A: a_i = c1 a_p1 + c2 a_p2 + Mendelian sampling; `diag_of(i, A)` gives A[i, i].
tabular <- function(p1, p2, c1, c2, diag_of) {
  n <- length(p1)
  A <- matrix(0, n, n)
  for (i in seq_len(n)) {
    if (i > 1) {
      j <- seq_len(i - 1)
      row <- numeric(i - 1)
      if (p1[i] > 0) row <- row + c1[i] * A[p1[i], j]
      if (p2[i] > 0) row <- row + c2[i] * A[p2[i], j]
      A[i, j] <- A[j, i] <- row
    }
    A[i, i] <- diag_of(i, A)
  }
  A
}
rel <- function(A, a, b) if (a > 0 && b > 0) A[a, b] else 0
classic_A <- function(p1, p2) {
  n <- length(p1)
  tabular(p1, p2, rep(0.5, n), rep(0.5, n), function(i, A) 1 + 0.5 * rel(A, p1[i], p2[i]))
}

# Random pedigree with overlapping generations, unknown parents, consecutive full sibs and
# matings of relatives (hence inbreeding).
gen_ped <- function(n, nbase, seed, punk = 0.15, window = 40, distinct = FALSE) {
  set.seed(seed)
  p1 <- p2 <- integer(n)
  for (i in seq_len(n)[-seq_len(nbase)]) {
    if (i > nbase + 1 && runif(1) < 0.2) {
      p1[i] <- p1[i - 1]; p2[i] <- p2[i - 1]
      next
    }
    cand <- max(1, i - window):(i - 1)
    pick <- cand[sample.int(length(cand), 2, replace = !distinct || length(cand) < 2)]
    p1[i] <- if (runif(1) < punk) 0L else pick[1]
    p2[i] <- if (runif(1) < punk) 0L else pick[2]
  }
  list(p1 = p1, p2 = p2)
}

expect_ainv_equals <- function(res, Ainv, tol = 1e-9) {
  got <- dense(res, nrow(Ainv))
  expect_lt(max(abs(got - Ainv)) / max(1, max(abs(Ainv))), tol)
}

test_that("worked examples give the expected triples, inbreeding and logdet", {
  cases <- list(
    list(par = ainv_par(c(0, 0, 0), c(0, 0, 0)),
         tr = c(1, 1, 1, 2, 2, 1, 3, 3, 1), F = c(0, 0, 0), ld = 0),
    list(par = ainv_par(c(0, 1), c(0, 0)),
         tr = c(1, 1, 4 / 3, 2, 1, -2 / 3, 2, 2, 4 / 3), F = c(0, 0), ld = log(0.75)),
    list(par = ainv_par(c(0, 0, 1, 1, 3), c(0, 0, 2, 2, 4)),
         tr = c(1, 1, 2, 2, 1, 1, 2, 2, 2, 3, 1, -1, 3, 2, -1, 3, 3, 2.5, 4, 1, -1, 4, 2, -1,
                4, 3, 0.5, 4, 4, 2.5, 5, 3, -1, 5, 4, -1, 5, 5, 2),
         F = c(0, 0, 0, 0, 0.25), ld = log(0.125)),
    list(par = ainv_par(c(0, 1), c(0, 1)),
         tr = c(1, 1, 3, 2, 1, -2, 2, 2, 2), F = c(0, 0.5), ld = log(0.5)),
    list(par = ainv_par(c(0, 1), c(0, 0), selfing = 0.5),
         tr = c(1, 1, 1 + 0.5625 / 0.6875, 2, 1, -0.75 / 0.6875, 2, 2, 1 / 0.6875),
         F = c(0, 0.25), ld = log(0.6875)),
    list(par = ainv_par(c(0, 0, 1, 3), c(0, 0, 2, 1), mgs = 1L),
         tr = c(1, 1, 16 / 11, 2, 1, 2 / 11, 2, 2, 12 / 11, 3, 1, -6 / 11, 3, 2, -4 / 11,
                3, 3, 20 / 11, 4, 1, -4 / 11, 4, 3, -8 / 11, 4, 4, 16 / 11),
         F = c(0, 0, 0, 0.125), ld = 2 * log(11 / 16)),
    list(par = ainv_par(c(0, 0, 1, 1, 3), c(0, 0, 2, 1, 4), groups = 2L, groupOffset = 0.001),
         tr = c(1, 1, 1.251, 2, 1, 0.25, 2, 2, 0.251, 3, 1, -0.5, 3, 2, -0.5, 3, 3, 1.5,
                4, 1, -1, 4, 3, 0.5, 4, 4, 1.5, 5, 3, -1, 5, 4, -1, 5, 5, 2),
         F = c(-1, -1, 0, 0, 0), ld = -2 * log(0.001) + log(0.5)),
    list(par = ainv_par(c(0, 0, 1), c(0, 0, 2), fmode = 1L, fgsx = c(0.5, 3, 0)),
         tr = c(1, 1, 1 / 1.5 + 0.25 / 0.15625, 2, 1, 0.25 / 0.15625, 2, 2, 1 / 1.875 + 0.25 / 0.15625,
                3, 1, -0.5 / 0.15625, 3, 2, -0.5 / 0.15625, 3, 3, 1 / 0.15625),
         F = c(0.5, 0.875, 0), ld = log(1.5 * 1.875 * 0.15625)),
    list(par = ainv_par(c(0, 0, 1, 1, 3, 0), c(0, 0, 2, 3, 4, 1), ibl = 1L, inBreed = 1),
         tr = c(1, 1, 1 / 2 + 1 / 4 + 1 / 4 + 1 / 6 + 1 / 4, 2, 1, 0.25, 2, 2, 0.75,
                3, 1, 0, 3, 2, -0.5, 3, 3, 2.5, 4, 1, -1, 4, 3, 0, 4, 4, 3,
                5, 3, -2, 5, 4, -2, 5, 5, 4, 6, 1, -1 / 3, 6, 6, 2 / 3),
         F = rep(0.99999, 6), ld = log(2 * 2 * 1 * 0.5 * 0.25 * 1.5))
  )
  for (cs in cases) {
    res <- ainv(cs$par)
    expect_equal(unclass(res)[, 1:3], matrix(cs$tr, ncol = 3, byrow = TRUE), tolerance = 1e-12,
                 ignore_attr = TRUE)
    expect_null(dimnames(res))
    expect_equal(attr(res, "inbreeding"), cs$F, tolerance = 1e-12)
    expect_equal(attr(res, "logdet"), cs$ld, tolerance = 1e-12)
  }
  # Every inbred line has A[i, i] = 2.
  res <- ainv(cases[[9]]$par)
  expect_equal(diag(solve(dense(res, 6))), rep(2, 6), tolerance = 1e-12)
})

test_that("an empty pedigree gives an empty matrix", {
  res <- ainv(ainv_par(integer(0), integer(0)))
  expect_identical(dim(res), c(0L, 3L))
  expect_identical(attr(res, "inbreeding"), numeric(0))
  expect_identical(attr(res, "logdet"), 0)
})

test_that("generated autosomal pedigrees match the inverse of the tabular A", {
  for (cfg in list(c(10, 3, 1), c(300, 20, 2), c(2000, 50, 3))) {
    ped <- gen_ped(cfg[1], cfg[2], seed = cfg[3])
    res <- ainv(ainv_par(ped$p1, ped$p2))
    A <- classic_A(ped$p1, ped$p2)
    expect_ainv_equals(res, solve(A))
    expect_true(all(res[, 2] <= res[, 1]))
    expect_equal(attr(res, "inbreeding"), diag(A) - 1, tolerance = 1e-12)
    expect_equal(attr(res, "logdet"), as.numeric(determinant(A)$modulus), tolerance = 1e-10)
    if (cfg[1] >= 300) expect_gt(max(attr(res, "inbreeding")), 0.1)
  }
})

test_that("sire and maternal-grandsire pedigrees match their tabular A", {
  ped <- gen_ped(400, 20, seed = 11)
  n <- length(ped$p1)
  A <- tabular(ped$p1, ped$p2, rep(0.5, n), rep(0.25, n),
               function(i, A) 1 + 0.25 * rel(A, ped$p1[i], ped$p2[i]))
  res <- ainv(ainv_par(ped$p1, ped$p2, mgs = 1L))
  expect_ainv_equals(res, solve(A))
  expect_equal(attr(res, "inbreeding"), diag(A) - 1, tolerance = 1e-12)
  expect_equal(attr(res, "logdet"), as.numeric(determinant(A)$modulus), tolerance = 1e-10)
})

test_that("partial selfing of single-parent individuals matches its tabular A", {
  ped <- gen_ped(400, 20, seed = 12, punk = 0.3)
  n <- length(ped$p1)
  s <- 0.4
  self <- ped$p2 == 0 & ped$p1 > 0
  c1 <- ifelse(self, (1 + s) / 2, 0.5)
  A <- tabular(ped$p1, ped$p2, c1, rep(0.5, n), function(i, A) {
    if (self[i]) 1 + s * A[ped$p1[i], ped$p1[i]] / 2 else 1 + 0.5 * rel(A, ped$p1[i], ped$p2[i])
  })
  res <- ainv(ainv_par(ped$p1, ped$p2, selfing = s))
  expect_ainv_equals(res, solve(A))
  expect_equal(attr(res, "inbreeding"), diag(A) - 1, tolerance = 1e-12)
  expect_equal(attr(res, "logdet"), as.numeric(determinant(A)$modulus), tolerance = 1e-10)
})

test_that("base inbreeding and selfing generations from fgsx match their tabular A", {
  ped <- gen_ped(300, 30, seed = 13, punk = 0.2)
  n <- length(ped$p1)
  set.seed(14)
  fg <- sample(c(0, 0, 0.3, 2.5, 1.5, 0.05), n, replace = TRUE)
  fg[seq_len(30)] <- c(12, 0.5, 3)
  gens <- function(f, k) { for (m in seq_len(k)) f <- (1 + f) / 2; f }
  A <- tabular(ped$p1, ped$p2, rep(0.5, n), rep(0.5, n), function(i, A) {
    a <- ped$p1[i]; b <- ped$p2[i]; x <- fg[i]
    if (a == 0 && b == 0) {
      f <- if (x <= 0) 0 else if (x <= 1) x else if (x <= 10) 1 - 2^-trunc(x) else 1 - 2^-10
    } else if (a == 0 || b == 0) {
      f <- if (x < 1) x else gens(0, trunc(x))
    } else {
      f <- 0.5 * A[a, b]
      f <- if (trunc(x) >= 1) gens(f, trunc(x)) else max(f, x)
    }
    1 + min(f, 0.99999)
  })
  res <- ainv(ainv_par(ped$p1, ped$p2, fmode = 1L, fgsx = fg))
  expect_ainv_equals(res, solve(A), tol = 1e-8)
  expect_equal(attr(res, "inbreeding"), diag(A) - 1, tolerance = 1e-12)
  expect_equal(attr(res, "logdet"), as.numeric(determinant(A)$modulus), tolerance = 1e-10)
})

test_that("inbred lines match the tabular A with every diagonal equal to 2", {
  ped <- gen_ped(300, 15, seed = 15, distinct = TRUE)
  n <- length(ped$p1)
  A <- tabular(ped$p1, ped$p2, rep(0.5, n), rep(0.5, n), function(i, A) 2)
  res <- ainv(ainv_par(ped$p1, ped$p2, ibl = 1L, inBreed = 0.5))
  expect_ainv_equals(res, solve(A))
  expect_equal(attr(res, "inbreeding"), rep(0.5, n))
  expect_equal(attr(res, "logdet"), as.numeric(determinant(A)$modulus), tolerance = 1e-10)
  # A deep pedigree of crosses among close lines: the number of ancestral paths grows
  # exponentially with its depth (28 generations here), the number of ancestors does not.
  ped <- gen_ped(150, 2, seed = 19, punk = 0, window = 20, distinct = TRUE)
  A <- tabular(ped$p1, ped$p2, rep(0.5, 150), rep(0.5, 150), function(i, A) 2)
  res <- ainv(ainv_par(ped$p1, ped$p2, ibl = 1L, inBreed = 0.5))
  expect_ainv_equals(res, solve(A))
  expect_equal(attr(res, "logdet"), as.numeric(determinant(A)$modulus), tolerance = 1e-9)
})

test_that("the sex-linked rule matches the tabular X-chromosome relationships", {
  # Males (code 1) take their X from the dam, females one from each parent; sires are males and
  # dams females. A[i, i] is 0.5 for males and 1 + A[sire, dam] for females.
  x_A <- function(p1, p2, sex) {
    n <- length(p1)
    tabular(p1, p2, ifelse(sex == 1, 0, 1), rep(0.5, n), function(i, A) {
      if (sex[i] == 1) 0.5 else 1 + rel(A, p1[i], p2[i])
    })
  }
  check <- function(p1, p2, sex) {
    res <- ainv(ainv_par(p1, p2, xlink = 1L, fgsx = sex + 0.25))
    A <- x_A(p1, p2, sex)
    expect_ainv_equals(res, solve(A))
    expect_equal(attr(res, "inbreeding"), diag(A) - ifelse(sex == 1, 0.5, 1), tolerance = 1e-12)
    expect_equal(attr(res, "logdet"), as.numeric(determinant(A)$modulus), tolerance = 1e-10)
    attr(res, "inbreeding")
  }
  # A female whose sire has a known sire and an unknown dam.
  F <- check(c(0, 0, 1, 0, 4), c(0, 0, 0, 3, 3), c(1, 2, 2, 1, 2))
  expect_equal(F[5], 0.5)

  set.seed(16)
  n <- 400
  sex <- c(1, 2, sample(1:2, n - 2, replace = TRUE))
  p1 <- p2 <- integer(n)
  for (i in 3:n) {
    cand <- max(1, i - 40):(i - 1)
    males <- cand[sex[cand] == 1]
    females <- cand[sex[cand] == 2]
    if (length(males) > 0 && runif(1) > 0.15) p1[i] <- males[sample.int(length(males), 1)]
    if (length(females) > 0 && runif(1) > 0.15) p2[i] <- females[sample.int(length(females), 1)]
  }
  F <- check(p1, p2, sex)
  expect_gt(max(F), 0.1)
})

test_that("genetic groups match the dense group-augmented inverse", {
  set.seed(17)
  G <- 3
  n <- 300
  p1 <- p2 <- integer(G + n)
  for (i in (G + 1):(G + n)) {
    cand <- c(1:G, if (i > G + 1) max(G + 1, i - 40):(i - 1))
    p1[i] <- if (i <= G + 3 || runif(1) < 0.2) ((i - 1) %% G) + 1 else cand[sample.int(length(cand), 1)]
    p2[i] <- if (runif(1) < 0.2) sample.int(G, 1) else cand[sample.int(length(cand), 1)]
  }
  anim <- (G + 1):(G + n)
  a1 <- ifelse(p1[anim] > G, p1[anim] - G, 0)
  a2 <- ifelse(p2[anim] > G, p2[anim] - G, 0)
  A <- classic_A(a1, a2)
  # Group contributions: half of each parent's, a group parent contributing itself.
  Q <- matrix(0, n, G)
  for (k in seq_len(n)) {
    for (p in c(p1[G + k], p2[G + k])) {
      Q[k, ] <- Q[k, ] + 0.5 * (if (p <= G) diag(G)[p, ] else Q[p - G, ])
    }
  }
  Ai <- solve(A)
  for (go in c(0, 0.001)) {
    expected <- rbind(cbind(t(Q) %*% Ai %*% Q + diag(go, G), -t(Q) %*% Ai), cbind(-Ai %*% Q, Ai))
    res <- ainv(ainv_par(p1, p2, groups = as.integer(G), groupOffset = go))
    expect_ainv_equals(res, expected)
    expect_equal(attr(res, "inbreeding"), c(rep(-1, G), diag(A) - 1), tolerance = 1e-12)
    ld <- as.numeric(determinant(A)$modulus) - if (go > 0) G * log(go) else 0
    expect_equal(attr(res, "logdet"), ld, tolerance = 1e-10)
  }
})

test_that("empty genetic groups become constraint rows or are left as they are", {
  # Groups 1 and 2 are used, group 3 and 4 are not.
  p1 <- c(0, 0, 0, 0, 1, 1, 5)
  p2 <- c(0, 0, 0, 0, 2, 2, 6)
  rows_of <- function(res, r) unclass(res)[res[, 1] == r, 2:3, drop = FALSE]
  res <- ainv(ainv_par(p1, p2, groups = 4L, groupOffset = 0))
  expect_equal(rows_of(res, 3), cbind(c(1, 2, 3), c(1, 1, 0)), ignore_attr = TRUE)
  # Group 4 lies within two of the last constraint and is left empty.
  expect_equal(rows_of(res, 4), cbind(4, 0), ignore_attr = TRUE)
  # A negative offset leaves every empty group as it is.
  res <- ainv(ainv_par(p1, p2, groups = 4L, groupOffset = -1))
  expect_equal(rows_of(res, 3), cbind(3, 0), ignore_attr = TRUE)
  expect_equal(attr(res, "logdet"), log(0.5))
})

test_that("tiny Mendelian variances are held at 5e-6 and inbreeding at 0.99999", {
  # A line selfed for 24 generations through p1 = p2.
  g <- 24
  res <- ainv(ainv_par(c(0, seq_len(g - 1)), c(0, seq_len(g - 1))))
  d <- numeric(g)
  F <- numeric(g)
  d[1] <- 1
  for (k in 2:g) {
    d[k] <- 0.5 - F[k - 1] / 2
    F[k] <- min(sum(d[1:k]) - 1, 0.99999)
  }
  expect_equal(attr(res, "inbreeding"), F, tolerance = 1e-12)
  expect_equal(attr(res, "inbreeding")[g], 0.99999)
  expect_equal(unclass(res)[res[, 1] == g & res[, 2] == g, 3], 1 / 5e-6)
  expect_equal(attr(res, "logdet"), sum(log(pmax(d, 5e-6))), tolerance = 1e-12)
})

test_that("inBreed is given to individuals with exactly one unknown parent", {
  ped <- gen_ped(200, 10, seed = 18, punk = 0.25)
  n <- length(ped$p1)
  res <- ainv(ainv_par(ped$p1, ped$p2, inBreed = 0.2))
  F <- attr(res, "inbreeding")
  one <- xor(ped$p1 == 0, ped$p2 == 0)
  expect_equal(F[one], rep(0.2, sum(one)))
  expect_equal(F[ped$p1 == 0 & ped$p2 == 0], rep(0, sum(ped$p1 == 0 & ped$p2 == 0)))
  # The matrix is (I - P)' D^-1 (I - P) with d from the parents' reported F (unknown: -1); the
  # traced F of an individual with both parents known is A[i, i] - 1 of that model.
  Fp <- function(p) if (p > 0) F[p] else -1
  d <- sapply(seq_len(n), function(i) {
    if (ped$p1[i] == 0 && ped$p2[i] == 0) 1 else 0.5 - (Fp(ped$p1[i]) + Fp(ped$p2[i])) / 4
  })
  P <- matrix(0, n, n)
  for (i in seq_len(n)) {
    if (ped$p1[i] > 0) P[i, ped$p1[i]] <- P[i, ped$p1[i]] + 0.5
    if (ped$p2[i] > 0) P[i, ped$p2[i]] <- P[i, ped$p2[i]] + 0.5
  }
  T <- diag(n) - P
  Ainv <- t(T) %*% diag(1 / d) %*% T
  expect_ainv_equals(res, Ainv)
  A <- solve(Ainv)
  both <- which(ped$p1 > 0 & ped$p2 > 0)
  expect_equal(F[both], diag(A)[both] - 1, tolerance = 1e-10)
})

test_that("bad parameters and pedigrees stop with the R error that names them", {
  base <- ainv_par(c(0, 0, 1), c(0, 0, 2))
  without <- function(name) { p <- base; p[[name]] <- NULL; p }
  with <- function(...) { p <- base; e <- list(...); p[names(e)] <- e; p }
  cases <- list(
    list(without("nan"), "Parameter (nan) missing"),
    list(without("debug"), "Parameter (debug) missing"),
    list(with(method = integer(0)), "Parameter (method) missing"),
    list(without("groupOffset"), "Parameter (groupOffset) missing\n"),
    list(without("inBreed"), "Parameter (inBreed) missing\n"),
    list(without("pmat"), "Parameter (pmat) missing"),
    list(without("fgsx"), "Parameter (fgsx) missing\n"),
    list(with(pmat = c(0L, 0L, 0L, 0L, 1L)), "The length of parameter (pmat) is incorrect\n"),
    list(with(fgsx = c(0, 0)), "The length of parameter (fgsx) is incorrect\n"),
    list(with(nan = -1L), "The value of parameter (nan) is incorrect\n"),
    list(with(groups = 4L), "The value of parameter (groups) is incorrect\n"),
    list(with(pmat = c(0L, 0L, 0L, 0L, 3L, 1L)),
         "Invalid parent in pedigree row 3: a parent must be 0 or an earlier row. Error forming A-inverse.\n"),
    list(with(pmat = c(0L, 0L, 0L, 0L, 1L, 7L)),
         "Invalid parent in pedigree row 3: a parent must be 0 or an earlier row. Error forming A-inverse.\n"),
    list(with(pmat = c(0L, -1L, 0L, 0L, 1L, 2L)),
         "Invalid parent in pedigree row 1: a parent must be 0 or an earlier row. Error forming A-inverse.\n"),
    list(with(pmat = c(0L, 0L, 0L, 0L, NA, 2L)),
         "Invalid parent in pedigree row 3: a parent must be 0 or an earlier row. Error forming A-inverse.\n"),
    list(ainv_par(c(0, 0, 1, 0), c(0, 0, 2, 0), groups = 2L),
         "Error forming A-inverse; code = 4\n"),
    list(ainv_par(c(0, 0, 1, 0), c(0, 0, 2, 0), groups = 2L, groupOffset = 1e-4),
         "Error forming A-inverse; code = 4\n"),
    list(ainv_par(c(0, 0, 1, 0), c(0, 0, 2, 0), groups = 2L, groupOffset = 2),
         "Some parents are not assigned to a genetic group. Error forming A-inverse.\n"),
    list(ainv_par(c(0, 1), c(0, 1), ibl = 1L),
         "Selfing of inbred lines is not allowed. Error forming A-inverse.\n"),
    list(ainv_par(c(0, 0), c(0, 0), xlink = 1L, fgsx = c(1, 3)),
         "Error forming A-inverse; code = 2\n"),
    list(ainv_par(c(0, 0, 1), c(0, 0, 2), xlink = 1L, fgsx = c(2, 2, 2)),
         "Error forming A-inverse; code = 3\n"),
    list(ainv_par(c(0, 0), c(0, 0), xlink = 1L, fgsx = c(1, NaN)),
         "Error forming A-inverse; code = 2\n"),
    # A pedigree longer than nan, or a fgsx longer than it, disagrees with nan.
    list(with(nan = 2L), "The length of parameter (pmat) is incorrect\n"),
    list(with(fgsx = rep(0, 4)), "The length of parameter (fgsx) is incorrect\n"),
    list(with(pmat = c(0, 0, 0, 0, 1.5, 2)),
         "Invalid parent in pedigree row 3: a parent must be 0 or an earlier row. Error forming A-inverse.\n"),
    list(ainv_par(c(0, 1, 1, 2), c(0, 0, 2, 1), groups = 2L),
         "Genetic group in pedigree row 2 has a parent: group rows take 0 for both parents. Error forming A-inverse.\n"),
    list(with(mgs = 2L), "The value of parameter (mgs) is incorrect\n"),
    list(with(mgs = .Machine$integer.max), "The value of parameter (mgs) is incorrect\n"),
    list(with(fmode = NA_integer_), "The value of parameter (fmode) is incorrect\n"),
    list(with(xlink = NA_integer_), "The value of parameter (xlink) is incorrect\n"),
    list(with(ibl = NA_integer_), "The value of parameter (ibl) is incorrect\n"),
    list(with(selfing = NaN), "The value of parameter (selfing) is incorrect\n"),
    list(with(selfing = 1.5), "The value of parameter (selfing) is incorrect\n"),
    list(with(selfing = -0.1), "The value of parameter (selfing) is incorrect\n"),
    list(with(inBreed = NA_real_), "The value of parameter (inBreed) is incorrect\n"),
    list(with(groupOffset = Inf), "The value of parameter (groupOffset) is incorrect\n"),
    list(with(groupOffset = NaN), "The value of parameter (groupOffset) is incorrect\n"),
    list(with(fmode = 1L, fgsx = c(0, -3, 0)), "The value of parameter (fgsx) is incorrect\n"),
    list(with(fmode = 1L, fgsx = c(0, NA, 0)), "The value of parameter (fgsx) is incorrect\n")
  )
  for (cs in cases) expect_identical(err_msg(ainv(cs[[1]])), cs[[2]])
  # The group rows' fgsx entries are not read, and a selfing rate of 1 is a rate.
  expect_identical(attr(ainv(ainv_par(c(0, 1), c(0, 0), groups = 1L, fmode = 1L, fgsx = c(NA, 0))),
                        "inbreeding"), c(-1, 0))
  expect_equal(attr(ainv(ainv_par(c(0, 1), c(0, 0), selfing = 1)), "inbreeding"), c(0, 0.5))
  expect_error(.Call("ainverse", base, 1L, PACKAGE = "lumexa"), "Incorrect number of arguments")
  expect_error(.Call("ainverse", PACKAGE = "lumexa"), "Incorrect number of arguments")
})
