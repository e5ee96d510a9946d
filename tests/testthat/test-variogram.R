# Sample variogram: polar sectors of scattered points, and folded or full regular grids.

variogram <- function(lst) .Call("variogram", lst, PACKAGE = "lumexa")
err_msg <- function(expr) tryCatch({ expr; NA_character_ }, error = function(e) conditionMessage(e))
polar_list <- function(x, y, z, angle = 0, angle.tol = 180, xlag = 1, nlag = 3L, lag.tol = 0.5) {
  list(x = x, y = y, z = z, u = as.numeric(dist(cbind(x, y))), angle = angle, angle.tol = angle.tol,
       xlag = xlag, n = length(x), nlag = as.integer(nlag), type = 0L, lag.tol = lag.tol)
}

# Direct computation over all point pairs.
reference_polar <- function(x, y, z, angle, angle.tol, xlag, nlag, lag.tol) {
  D <- as.matrix(dist(cbind(x, y)))
  n <- length(x)
  rows <- list()
  for (s in seq_along(angle)) {
    half <- (angle.tol[s] + 1e-8) / 2
    lo <- if (half >= 90) 0 else (angle[s] - half) %% 180
    hi <- if (half >= 90) 180 else (angle[s] + half) %% 180
    cnt <- dsum <- gsum <- numeric(nlag)
    for (i in seq_len(n - 1)) for (j in (i + 1):n) {
      if (is.na(z[i]) || is.na(z[j])) next
      d <- D[i, j]
      cl <- trunc(d / xlag)
      if (d < 1e-10 || cl >= nlag) next
      if (d < (cl + 0.5) * xlag - lag.tol || d >= (cl + 0.5) * xlag + lag.tol) next
      dx <- x[j] - x[i]; dy <- y[j] - y[i]
      phi <- if (dx == 0) (if (dy == 0) 0 else 90) else atan2(dy, dx) * 180 / pi
      if (phi < 0) phi <- phi + 180
      ok <- if (lo > hi) phi <= hi || phi >= lo else phi >= lo && phi <= hi
      if (!ok) next
      cnt[cl + 1] <- cnt[cl + 1] + 1
      dsum[cl + 1] <- dsum[cl + 1] + d
      gsum[cl + 1] <- gsum[cl + 1] + (z[i] - z[j])^2
    }
    k <- cnt > 0
    rows[[s]] <- data.frame(angle = rep(angle[s], sum(k)), distance = dsum[k] / cnt[k],
                            gamma = gsum[k] / (2 * cnt[k]), np = as.integer(cnt[k]))
  }
  as.list(do.call(rbind, rows))
}

# Direct computation over all pairs of grid points (x varying fastest).
reference_grid <- function(z, nx, ny, dx, dy, type) {
  n <- length(z)
  cells <- if (type == 1) n else 2 * n
  g <- numeric(cells); np <- integer(cells)
  for (a in seq_len(nx * ny)) for (b in seq_len(nx * ny)) {
    if (is.na(z[a]) || is.na(z[b])) next
    ra <- (a - 1) %/% nx; ka <- (a - 1) %% nx
    rb <- (b - 1) %/% nx; kb <- (b - 1) %% nx
    at <- NULL
    if (type == 1) {
      if (b >= a) at <- (rb - ra) * nx + abs(kb - ka) + 1
    } else if (kb >= ka) {
      if (rb >= ra) at <- c(at, (rb - ra) * nx + (kb - ka) + 1)
      if (rb <= ra) at <- c(at, n + (ra - rb) * nx + (kb - ka) + 1)
    }
    for (k in at) { g[k] <- g[k] + (z[a] - z[b])^2; np[k] <- np[k] + 1L }
  }
  idx <- (seq_len(cells) - 1) %% n
  list(x = (idx %% nx) * dx, y = (idx %/% nx) * dy * ifelse(seq_len(cells) > n, -1, 1),
       gamma = ifelse(np > 0, g / (2 * pmax(np, 1)), 0), np = np)
}

test_that("the worked polar and grid examples give the stated semivariances", {
  res <- variogram(polar_list(c(0, 1, 2), c(0, 0, 0), c(1, 3, 2)))
  expect_equal(res, list(angle = c(0, 0), distance = c(1, 2), gamma = c(1.25, 0.5), np = c(2L, 1L)))

  g <- list(x = c(1, 2, 3, 1, 2, 3), y = c(1, 1, 1, 2, 2, 2), z = c(1, 2, 4, 3, 5, 6), n = 6L, type = 1L)
  expect_equal(variogram(g), list(x = c(0, 1, 2, 0, 1, 2), y = c(0, 0, 0, 1, 1, 1),
                                  gamma = c(0, 1.25, 4.5, 17 / 6, 4.25, 6.5), np = c(6L, 4L, 2L, 3L, 4L, 2L)))
  g$type <- 2L
  expect_equal(variogram(g), list(x = rep(c(0, 1, 2), 4), y = c(0, 0, 0, 1, 1, 1, 0, 0, 0, -1, -1, -1),
                                  gamma = c(0, 1.25, 4.5, 17 / 6, 8, 12.5, 0, 1.25, 4.5, 17 / 6, 0.5, 0.5),
                                  np = c(6L, 4L, 2L, 3L, 2L, 1L, 6L, 4L, 2L, 3L, 2L, 1L)))
  g$type <- 3L
  expect_identical(variogram(g), list(x = numeric(0), y = numeric(0), gamma = numeric(0), np = integer(0)))
})

test_that("sector, direction and distance-class edges", {
  # From point 1: (4, 0) at 0 degrees, (0, 4) at 90, (-4, 0.35) near 175 and (4, 0.35) near 5.
  x <- c(0, 4, 0, -4, 4)
  y <- c(0, 0, 4, 0.35, 0.35)
  z <- c(0, 1, 2, 3, 4)
  one_pair <- function(j, ...) {
    keep <- c(1, j)
    sum(variogram(polar_list(x[keep], y[keep], z[keep], xlag = 8, nlag = 1L, lag.tol = 4, ...))$np)
  }
  # Sector 0 +- 10 degrees wraps through 180.
  expect_identical(sapply(2:5, one_pair, angle = 0, angle.tol = 20), c(1L, 0L, 1L, 1L))
  expect_identical(sapply(2:5, one_pair, angle = 90, angle.tol = 20), c(0L, 1L, 0L, 0L))
  # Distance classes are [centre - lag.tol, centre + lag.tol).
  res <- variogram(polar_list(c(0, 1.75), c(0, 0), c(0, 2), xlag = 1, nlag = 3L, lag.tol = 0.25))
  expect_identical(res$np, integer(0))
  res <- variogram(polar_list(c(0, 1.25), c(0, 0), c(0, 2), xlag = 1, nlag = 3L, lag.tol = 0.25))
  expect_identical(res$np, 1L)
  # Coincident points are skipped; NA values drop their pairs.
  res <- variogram(polar_list(c(0, 0, 1, 2), c(0, 0, 0, 0), c(1, 5, 2, NA), xlag = 1, nlag = 3L))
  expect_equal(res, list(angle = 0, distance = 1, gamma = (1 + 9) / 4, np = 2L))
})

test_that("scattered points match a direct pair computation", {
  set.seed(31)
  n <- 60
  x <- runif(n, 0, 10); y <- runif(n, 0, 10); z <- rnorm(n)
  z[c(3, 17, 40)] <- NA
  angle <- c(0, 45, 90, 135, 170)
  tol <- c(30, 45, 180, 22.5, 40)
  res <- variogram(polar_list(x, y, z, angle, tol, xlag = 1.3, nlag = 6L, lag.tol = 0.65))
  want <- reference_polar(x, y, z, angle, tol, 1.3, 6L, 0.65)
  expect_equal(res, want, tolerance = 1e-12)
  expect_gt(length(res$np), 20)
})

test_that("regular grids match a direct computation over grid pairs", {
  set.seed(32)
  nx <- 5; ny <- 4
  x <- rep(seq(0, by = 2.5, length.out = nx), ny)
  y <- rep(seq(10, by = 3, length.out = ny), each = nx)
  z <- rnorm(nx * ny)
  z[c(2, 9, 20)] <- NA
  for (type in 1:2) {
    res <- variogram(list(x = x, y = y, z = z, n = length(z), type = as.integer(type)))
    expect_equal(res, reference_grid(z, nx, ny, 2.5, 3, type), tolerance = 1e-12)
  }
  # Two trailing points beyond the last full row take no part (the lags still come from the
  # first and last points).
  zz <- c(z, 7, 8)
  res <- variogram(list(x = c(x, 0, 10), y = c(y, 19, 19), z = zz, n = 22L, type = 1L))
  want <- reference_grid(zz, nx, ny, 2.5, 3, 1)
  expect_equal(res, want, tolerance = 1e-12)
  expect_identical(res$np[21:22], c(0L, 0L))
})

test_that("bad inputs stop with an R error", {
  base <- polar_list(c(0, 1, 2), c(0, 0, 0), c(1, 3, 2))
  with <- function(...) { p <- base; e <- list(...); p[names(e)] <- e; p }
  cases <- list(
    list(with(n = NULL), "Parameter (n) missing\n"),
    list(with(type = NULL), "Parameter (type) missing\n"),
    list(with(n = -1L), "The value of parameter (n) is incorrect\n"),
    list(with(x = c(0, 1)), "The length of parameter (x) is incorrect\n"),
    list(with(z = NULL), "The length of parameter (z) is incorrect\n"),
    list(with(u = c(1, 2)), "The length of parameter (u) is incorrect\n"),
    list(with(angle = c(0, 90), angle.tol = 20), "The length of parameter (angle.tol) is incorrect\n"),
    list(with(xlag = 0), "The value of parameter (xlag) is incorrect\n"),
    list(with(xlag = NA_real_), "The value of parameter (xlag) is incorrect\n"),
    list(with(nlag = -2L), "The value of parameter (nlag) is incorrect\n"),
    list(with(lag.tol = NULL), "Parameter (lag.tol) missing\n"),
    list(with(type = 1L, y = 1), "The length of parameter (y) is incorrect\n"),
    # Vectors longer than n, or u longer than the pairs, disagree with n.
    list(with(n = 2L), "The length of parameter (x) is incorrect\n"),
    list(with(z = c(1, 3, 2, 4)), "The length of parameter (z) is incorrect\n"),
    list(with(u = c(1, 2, 1, 5)), "The length of parameter (u) is incorrect\n"),
    list(with(angle.tol = c(180, 20)), "The length of parameter (angle.tol) is incorrect\n"),
    list(with(type = 1L, n = 0L), "The length of parameter (x) is incorrect\n"),
    list(with(type = NA_integer_), "The value of parameter (type) is incorrect\n"),
    list(with(x = c(0, NA, 2)), "The value of parameter (x) is incorrect\n"),
    list(with(y = c(0, 0, Inf)), "The value of parameter (y) is incorrect\n"),
    list(with(type = 2L, x = c(0, NaN, 2)), "The value of parameter (x) is incorrect\n"),
    list(with(z = c(1, -Inf, 2)), "The value of parameter (z) is incorrect\n"),
    list(with(u = c(1, NA, 1)), "The value of parameter (u) is incorrect\n"),
    list(with(u = c(1, -2, 1)), "The value of parameter (u) is incorrect\n"),
    list(with(angle = NaN), "The value of parameter (angle) is incorrect\n"),
    list(with(angle.tol = -20), "The value of parameter (angle.tol) is incorrect\n"),
    list(with(xlag = Inf), "The value of parameter (xlag) is incorrect\n"),
    list(with(lag.tol = NaN), "The value of parameter (lag.tol) is incorrect\n")
  )
  for (cs in cases) expect_identical(err_msg(variogram(cs[[1]])), cs[[2]])
  expect_error(.Call("variogram", base, 1L, PACKAGE = "lumexa"), "Incorrect number of arguments")
  # A grid without points is empty; so is a layout of another type, whatever it is given.
  expect_identical(variogram(with(type = 1L, n = 0L, x = NULL, y = numeric(0), z = numeric(0)))$np,
                   integer(0))
  expect_identical(variogram(with(type = 7L, x = NULL, u = NULL))$np, integer(0))
})

test_that("NaN values drop their pairs like NA, and a huge nlag costs only the classes in use", {
  set.seed(33)
  n <- 40
  x <- runif(n, 0, 10); y <- runif(n, 0, 10); z <- rnorm(n)
  z[c(4, 9)] <- NaN
  z[21] <- NA
  zna <- ifelse(is.na(z), NA_real_, z)
  want <- reference_polar(x, y, zna, c(0, 90), c(90, 90), 0.7, 30L, 0.35)
  # Every distance lies below 15, so 30 classes of 0.7 hold them all.
  for (nlag in c(30L, .Machine$integer.max)) {
    res <- variogram(polar_list(x, y, z, c(0, 90), c(90, 90), xlag = 0.7, nlag = nlag, lag.tol = 0.35))
    expect_equal(res, want, tolerance = 1e-12)
  }
  # Classes of 1e-8 hold at most one pair each.
  res <- variogram(polar_list(x, y, z, 45, 180, xlag = 1e-8, nlag = .Machine$integer.max, lag.tol = 1))
  expect_identical(sum(res$np), as.integer(sum(!is.na(z)) * (sum(!is.na(z)) - 1) / 2))
  g <- variogram(list(x = rep(1:4, 3), y = rep(1:3, each = 4), z = replace(as.numeric(1:12), 6, NaN),
                      n = 12L, type = 1L))
  expect_equal(g, reference_grid(replace(as.numeric(1:12), 6, NA), 4, 3, 1, 1, 1), tolerance = 1e-12)
})
