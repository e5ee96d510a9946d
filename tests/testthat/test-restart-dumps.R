# Files the fit writes on request in the working directory: the coefficient-matrix files read back
# against C = W'W + G^-1 formed densely, the random draw of the absorber, and the equation-order
# restart file across two fits. Every test runs in its own temporary directory.

in_temp_dir <- function(code) {
  dir <- tempfile("lmx-files")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({ setwd(old); unlink(dir, recursive = TRUE) })
  force(code)
}

# Framed little-endian records of a binary file.
read_records <- function(file) {
  raw <- readBin(file, "raw", file.size(file))
  recs <- list()
  p <- 1
  while (p <= length(raw)) {
    len <- readBin(raw[p:(p + 3)], "integer", size = 4, endian = "little")
    expect_identical(raw[(p + 4 + len):(p + 7 + len)], raw[p:(p + 3)])
    recs[[length(recs) + 1]] <- raw[seq_len(len) + p + 3]
    p <- p + 8 + len
  }
  recs
}
int4 <- function(r, at, k = 1) readBin(r[seq_len(4 * k) + 4 * (at - 1)], "integer", n = k, size = 4, endian = "little")
pairs_of <- function(r, from, count) {
  t(vapply(seq_len(count), function(q) {
    b <- from + (q - 1) * 12
    c(readBin(r[b:(b + 3)], "integer", size = 4, endian = "little"),
      readBin(r[(b + 4):(b + 11)], "double", size = 8, endian = "little"))
  }, numeric(2)))
}

# The symmetric matrix of a "CMAT", "CPMAT" or "CAMAT" file (Ca records carry their row first).
read_matrix <- function(file, binary, ca = FALSE) {
  if (binary) {
    recs <- read_records(file)
    h <- int4(recs[[1]], 1, 3)
    M <- matrix(0, h[2], h[2])
    total <- 0
    for (r in recs[-1]) {
      if (ca) {
        row <- int4(r, 1)
        cnt <- int4(r, 2)
        pr <- pairs_of(r, 9, cnt)
      } else {
        cnt <- int4(r, 1)
        pr <- pairs_of(r, 5, cnt)
        row <- max(pr[, 1])
      }
      total <- total + cnt
      if (cnt > 0) M[cbind(row, pr[, 1])] <- M[cbind(pr[, 1], row)] <- pr[, 2]
    }
  } else {
    x <- readLines(file)
    h <- scan(text = x[1], quiet = TRUE)
    M <- matrix(0, h[2], h[2])
    el <- x[-1]
    i <- as.integer(substr(el, 1, 8))
    j <- as.integer(substr(el, 9, 16))
    M[cbind(i, j)] <- M[cbind(j, i)] <- as.numeric(sub("D", "E", substr(el, 17, 48)))
    total <- length(el)
  }
  expect_equal(total, h[3])
  list(M = M, dense = h[1])
}
read_values <- function(file, binary) {
  if (!binary) return(as.numeric(sub("D", "E", readLines(file))))
  unlist(lapply(read_records(file), function(r) readBin(r, "double", n = length(r) / 8, size = 8, endian = "little")))
}
read_order <- function(file, binary) {
  if (!binary) return(scan(file, quiet = TRUE))
  unlist(lapply(read_records(file), function(r) int4(r, 1, length(r) / 4)))
}

# Crossed random factors, so the ordering moves the sparse equations and the absorption fills in.
crossed_data <- function(n = 80, seed = 3) {
  set.seed(seed)
  df <- data.frame(A = factor(sample(1:9, n, TRUE)), B = factor(sample(1:7, n, TRUE)), x = rnorm(n))
  df$y <- df$x + rnorm(n)
  df
}

# C of the first iteration in the engine's equation numbering (terms from the last written to the
# first: the covariate, the intercept, the levels of B, those of A), with the response bordering it: element (1, 1) y'y, column 1 W'y.
# Both variance ratios start at 0.1 and the residual variance at 1.
dense_c <- function(df) {
  W <- cbind(df$x, 1, model.matrix(~ B - 1, df), model.matrix(~ A - 1, df))
  C <- crossprod(W) + diag(c(0, 0, rep(10, nlevels(df$A) + nlevels(df$B))))
  list(C = unname(C), rhs = unname(c(sum(df$y^2), drop(crossprod(W, df$y)))))
}

# Row i of the matrix as it stands when position i is eliminated (positions n down to i + 1 gone).
absorbed_rows <- function(Cp) {
  A <- Cp
  out <- matrix(0, nrow(A), ncol(A))
  for (i in rev(seq_len(nrow(A)))) {
    out[i, seq_len(i)] <- out[seq_len(i), i] <- A[i, seq_len(i)]
    if (i > 1) {
      k <- seq_len(i - 1)
      A[k, k] <- A[k, k] - tcrossprod(A[k, i]) / A[i, i]
    }
  }
  out
}

test_that("the dump options write C, Cp, Ca and the order, and they read back equal to the matrices", {
  df <- crossed_data()
  ref <- dense_c(df)
  for (binary in c(TRUE, FALSE)) in_temp_dir({
    o <- lmx_model(df, y ~ x, ~ A + B, cmat = 1L, cpmat = 1L, camat = 1L, cmat_binary = as.integer(binary),
                   maxit = 2L)
    out <- capture.output(fit <- lmx_main(o))
    ext <- if (binary) ".bin" else ".txt"
    expect_true(all(paste0("TEMP_FILE_", c("CMAT", "CMAT_CXY", "CPMAT", "CPMAT_CPXY", "CAMAT", "CA_EQN_ORDER"),
                           ext) %in% list.files()))
    expect_true(paste("CMAT file is", paste0("TEMP_FILE_CMAT", ext)) %in% trimws(sub("^Notice *: ", "", out)))
    # Text files carry the sparse elements in single precision.
    tol <- if (binary) 1e-12 else 1e-6
    C <- read_matrix(paste0("TEMP_FILE_CMAT", ext), binary)
    expect_equal(C$dense, 2)
    expect_equal(C$M, ref$C, tolerance = tol)
    expect_equal(read_values(paste0("TEMP_FILE_CMAT_CXY", ext), binary), ref$rhs, tolerance = 1e-12)

    ord <- read_order(paste0("TEMP_FILE_CA_EQN_ORDER", ext), binary)
    expect_setequal(ord, seq_len(nrow(ref$C)))
    expect_false(identical(ord, seq_along(ord)))
    Cp <- read_matrix(paste0("TEMP_FILE_CPMAT", ext), binary)
    expect_equal(Cp$M, ref$C[ord, ord], tolerance = tol)
    expect_equal(read_values(paste0("TEMP_FILE_CPMAT_CPXY", ext), binary), c(ref$rhs[1], ref$rhs[-1][ord]),
                 tolerance = 1e-12)

    # Ca holds each row as it was when its position was eliminated; cells outside the factor's
    # pattern are structural zeros.
    Ca <- read_matrix(paste0("TEMP_FILE_CAMAT", ext), binary, ca = TRUE)
    want <- absorbed_rows(ref$C[ord, ord])
    expect_equal(Ca$M, want, tolerance = tol)
  })
})

test_that("the trigger file asks for C in text form only; a file that cannot be written leaves a warning and nothing", {
  in_temp_dir({
    file.create("CMAT.RCV")
    capture.output(fit <- lmx_main(lmx_objects()))
    expect_setequal(list.files(), c("CMAT.RCV", "TEMP_FILE_CMAT.txt", "TEMP_FILE_CMAT_CXY.txt"))
    expect_match(readLines("TEMP_FILE_CMAT.txt", n = 1), "^ {17}5 {16}17 ")
  })
  in_temp_dir({
    dir.create("TEMP_FILE_CMAT.txt")
    o <- lmx_objects()
    o$opts$cmat <- 1L
    o$opts$cmat_binary <- 0L
    expect_warning(capture.output(fit <- lmx_main(o)), "Could not open file TEMP_FILE_CMAT.txt for writing")
    expect_identical(list.files(), "TEMP_FILE_CMAT.txt")
    expect_equal(fit$ifault, 0L)
  })
})

test_that("a second fit reads the order the first wrote; a damaged file is refused, removed and the order formed again", {
  in_temp_dir({
    # 1 + 2 + 5200 + 1090 equations: above the 5000 from which the order is kept.
    setup <- c(
      "set.seed(5); n <- 6000",
      "df <- data.frame(G = factor(sample(rep(1:5200, length.out = n))), H = factor(sample(rep(1:1090, length.out = n))), x = rnorm(n))",
      "df$y <- df$x + rnorm(n)",
      "fit_once <- function(tag) {",
      "  o <- lmx_model(df, y ~ x, ~ G + H, debug = 1L, order.file = 1L, maxit = 3L, cpmat = 1L, cmat_binary = 0L,",
      "                 cmat_root = tag)",
      "  fit <- lmx_main(o)",
      "  cat('LOGLIK', format(fit$loglik, digits = 17), '\\n')",
      "}")
    first <- lmx_rscript(c(setup, "fit_once('first')"))
    expect_true("Closed: F" %in% first)
    expect_true(any(grepl("^EQNORD.BIN written 3 6293 4 ", first)))
    # Header, six records of 1000 positions and one of 293, the fingerprint of the equations.
    expect_equal(file.size("EQNORD.BIN"), 36 + 6 * 4008 + 8 + 4 * 293 + 16)
    loglik <- function(out) as.numeric(sub("^LOGLIK ", "", grep("^LOGLIK", out, value = TRUE)))
    order_of <- function(tag) scan(paste0(tag, "_CA_EQN_ORDER.txt"), quiet = TRUE)

    second <- lmx_rscript(c(setup, "fit_once('second')"))
    expect_true(any(grepl("Equation Order retrieved from EQNORD.BIN, written by an earlier fit of the same equations",
                          second, fixed = TRUE)))
    expect_false(any(grepl("^Closed:|^EQNORD.BIN written", second)))
    expect_identical(order_of("second"), order_of("first"))
    expect_equal(loglik(second), loglik(first), tolerance = 1e-12)
    expect_false(identical(order_of("first"), seq_along(order_of("first"))))

    damaged <- list(
      truncated = function(b) b[seq_len(length(b) - 2000)],
      repeated = function(b) { b[41:44] <- b[45:48]; b },
      foreign = function(b) { b[9] <- as.raw(1); b })
    for (d in names(damaged)) {
      b <- readBin("EQNORD.BIN", "raw", file.size("EQNORD.BIN"))
      writeBin(damaged[[d]](b), "EQNORD.BIN")
      again <- lmx_rscript(c(setup, sprintf("fit_once('%s')", d)))
      expect_true(any(grepl("EQNORD.BIN does not fit this model", again)), label = d)
      expect_true("Closed: T" %in% again, label = d)
      expect_true(any(grepl("^EQNORD.BIN written", again)), label = d)
      expect_identical(order_of(d), order_of("first"), label = d)
      expect_equal(loglik(again), loglik(first), tolerance = 1e-12, label = d)
      expect_identical(readBin("EQNORD.BIN", "raw", file.size("EQNORD.BIN")), b, label = d)
    }
  })
})

# The file needs all three: order.file (its unit), debug = 1 (the entry that enables it and the
# first iteration's detail flag) and a model above 5000 equations.
test_that("the order file is left alone without order.file or without debug = 1", {
  in_temp_dir({
    data <- c(
      "set.seed(5); n <- 6000",
      "df <- data.frame(G = factor(sample(rep(1:5200, length.out = n))), H = factor(sample(rep(1:1090, length.out = n))), x = rnorm(n))",
      "df$y <- df$x + rnorm(n)")
    cases <- list(list(opts = "order.file = 1L", label = "order.file alone"),
                  list(opts = "debug = 1L", label = "debug = 1 alone"))
    for (cs in cases) {
      out <- lmx_rscript(c(data, sprintf("fit <- lmx_main(lmx_model(df, y ~ x, ~ G + H, %s, maxit = 1L))", cs$opts),
                         "cat('IFAULT', fit$ifault, '\\n')"))
      expect_true(any(grepl("^IFAULT ", out)), label = cs$label)
      expect_false(file.exists("EQNORD.BIN"), label = cs$label)
      expect_false(any(grepl("^Closed:|^EQNORD.BIN written", out)), label = cs$label)
    }
  })
})

test_that("debug lists the iteration's labelled lines in order, the solutions equal to the dense solve", {
  df <- crossed_data()
  ref <- dense_c(df)
  in_temp_dir({
    saveRDS(df, "df.rds")
    fit_lines <- function(debug) lmx_rscript(c(
      "df <- readRDS('df.rds')",
      sprintf("fit <- lmx_main(lmx_model(df, y ~ x, ~ A + B, debug = %dL, maxit = 1L))", debug)))
    out <- fit_lines(1L)
    labels <- c(" Control", "ALLOCATE 3 lots of", " Section", " LDET ", " TRDI ", "SSP: IS NR LX MX %",
                "SSP IS NR LX MX %", " EQ", "eff", " SOLUT", " VSOL", "LogL", "DGGIU uses", "X'WV Spar A", " Y row",
                "Calling WVA", "X'WV Absorbed", " Score", " Sigma2", " Update")
    first <- vapply(labels, function(l) match(TRUE, startsWith(out, paste0(l, " "))), integer(1))
    expect_false(anyNA(first))
    expect_identical(order(first), seq_along(labels))
    # Two " EQ" lines: the terms and the equations at positions ndense .. neq - 1 of the new order.
    eq <- grep("^ EQ ", out, value = TRUE)
    expect_length(eq, 2)
    placed <- scan(text = sub("^ EQ", "", eq[2]), quiet = TRUE)
    expect_length(placed, nrow(ref$C) - 2)
    expect_equal(placed[1], 3)
    expect_true(all(placed[-1] %in% 4:(nrow(ref$C) + 1)) && !anyDuplicated(placed))

    values_of <- function(label) scan(text = substring(out[first[[label]]], nchar(label) + 1), quiet = TRUE)
    # The first-iteration solutions (the response's slot first) solve C b = W'y at the start values.
    expect_equal(values_of(" SOLUT"), c(0, solve(ref$C, ref$rhs[-1])), tolerance = 1e-8)
    # Section 1: its records, then (after its parameter and structure) the starting scale 1.
    expect_equal(values_of(" Section")[c(1, 2, 5)], c(1, nrow(df), 1))
    logl <- grep("^LogL ", out, value = TRUE)
    expect_match(logl[1], paste0("^LogL 1 ", nrow(df) - 2, " "))

    # Matrix listings carry their label after the first value; they stand among the lines above.
    matrices <- c(" SSPG ", " INVD ", " SSPixp", " AveInfm ", " Var(g) ")
    at <- vapply(matrices, function(l) match(trimws(l), trimws(substring(out, 15))), integer(1))
    expect_false(anyNA(at))
    expect_identical(order(at), seq_along(at))
    expect_true(at[[" SSPG "]] < grep("^NTHREADS", out)[1] && at[[" INVD "]] > first[["eff"]] &&
                at[[" INVD "]] < first[[" SOLUT"]] && at[[" SSPixp"]] < first[[" Score"]] &&
                at[[" AveInfm "]] > first[[" Sigma2"]] && at[[" Var(g) "]] < first[[" Update"]])

    # The store after the G-inverses: the bordered C = W'W + G^-1 at the start values, element by
    # element (dense block by rows of its lower triangle, then each sparse row's cells), five
    # significant digits.
    M <- matrix(0, nrow(ref$C) + 1, nrow(ref$C) + 1)
    nd <- 3
    line <- at[[" SSPG "]]
    dense <- as.numeric(sub(" .*", "", trimws(out[line])))
    for (r in 2:nd) dense <- c(dense, scan(text = out[line + r - 1], quiet = TRUE))
    M[cbind(rep(1:nd, 1:nd), sequence(1:nd))] <- dense
    for (l in out[(line + nd):(grep("^NTHREADS", out)[1] - 1)]) {
      row <- as.integer(substr(l, 1, 4))
      k <- (nchar(l) - 4) %/% 17
      for (q in seq_len(k)) {
        b <- 5 + 17 * (q - 1)
        M[row, as.integer(substr(l, b, b + 3))] <- as.numeric(substr(l, b + 5, b + 16))
      }
    }
    want <- rbind(c(ref$rhs[1], rep(0, nrow(ref$C))), cbind(ref$rhs[-1], ref$C))
    want[upper.tri(want)] <- 0
    expect_equal(M, want, tolerance = 1e-4)

    # The AI matrix with the scale's adjustments and the inverse the update leaves, packed lower
    # triangles over the variance ratios of B and A and the scale: the average information of
    # V = s2 (I + g_B Z_B Z_B' + g_A Z_A Z_A') at g = 0.1, s2 = y'Py / nu.
    packed <- function(label, k) {
      line <- at[[label]]
      v <- as.numeric(sub(" .*", "", trimws(out[line])))
      for (r in 2:k) {
        l <- substring(out[line + r - 1], 2)
        v <- c(v, as.numeric(substring(l, 12 * (seq_len(r) - 1) + 1, 12 * seq_len(r))))
      }
      A <- matrix(0, k, k)
      A[upper.tri(A, diag = TRUE)] <- v
      A + t(A) - diag(diag(A))
    }
    X <- cbind(1, df$x)
    n <- nrow(df)
    D <- list(tcrossprod(model.matrix(~ 0 + B, df)), tcrossprod(model.matrix(~ 0 + A, df)))
    H <- diag(n) + 0.1 * D[[1]] + 0.1 * D[[2]]
    Hi <- solve(H)
    PH <- Hi - Hi %*% X %*% solve(t(X) %*% Hi %*% X, t(X) %*% Hi)
    s2 <- drop(t(df$y) %*% PH %*% df$y) / (n - 2)
    Vd <- list(s2 * D[[1]], s2 * D[[2]], H)
    Py <- PH %*% df$y / s2
    AI <- outer(1:3, 1:3, Vectorize(function(i, j) 0.5 * drop(t(Py) %*% Vd[[i]] %*% (PH / s2) %*% Vd[[j]] %*% Py)))
    expect_equal(packed(" AveInfm ", 3), AI, tolerance = 1e-4)
    expect_equal(packed(" Var(g) ", 3), solve(AI), tolerance = 1e-4)

    expect_false(any(startsWith(fit_lines(0L), " SOLUT")))
  })
})

test_that("the random draw repeats from its seed, covers its range only, and has variance v C^-1", {
  df <- crossed_data()
  ref <- dense_c(df)
  # Parameters held at their starting values, so C is the dense one above in every iteration.
  fixed_fit <- function(seed, range = c(1, 19), variance = 2) {
    o <- lmx_model(df, y ~ x, ~ A + B, draw = range, draw.seed = seed, draw.variance = variance, maxit = 2L)
    for (g in names(o$G)) o$G[[g]]$variance$con <- "F"
    o$resid$units[[1]]$con <- "F"
    lmx_main(o)
  }
  a <- fixed_fit(11L)
  expect_length(a$draw, nrow(ref$C))
  expect_identical(fixed_fit(11L)$draw, a$draw)
  expect_false(isTRUE(all.equal(fixed_fit(12L)$draw, a$draw)))
  # The deviates scale with the square root of the variance; the solutions do not move.
  expect_equal(fixed_fit(11L, variance = 8)$draw, 2 * a$draw, tolerance = 1e-12)
  expect_equal(fixed_fit(11L)$coefficients, a$coefficients)
  # Equations 3 < e <= 12 of the store are entries 3 .. 11 of the draw (the response is not drawn).
  part <- fixed_fit(5L, range = c(3, 12))$draw
  expect_true(all(part[3:11] != 0))
  expect_true(all(part[-(3:11)] == 0))
  expect_null(lmx_main(lmx_model(df, y ~ x, ~ A + B))$draw)

  draws <- t(vapply(1:600, function(s) fixed_fit(s)$draw, numeric(nrow(ref$C))))
  V <- 2 * solve(ref$C)
  scale <- sqrt(outer(diag(V), diag(V)))
  # Five standard errors of a sample covariance (at most sqrt(2 / N) on this scale) and of a mean.
  expect_lt(max(abs(crossprod(draws) / nrow(draws) - V) / scale), 5 * sqrt(2 / nrow(draws)))
  expect_lt(max(abs(colMeans(draws)) / sqrt(diag(V) / nrow(draws))), 5)

  for (bad in list(list(draw = c(5, 3)), list(draw = c(0, 3)), list(draw = c(1.5, 3)), list(draw = 2),
                   list(draw = c(1, 3), draw.variance = -1))) {
    o <- lmx_model(df, y ~ x, ~ A + B)
    o$opts[names(bad)] <- bad
    expect_match(lmx_error(lmx_main(o)), "^Option draw", label = deparse(bad))
  }
})
