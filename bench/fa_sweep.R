# Factor-analytic fits on the draws of tests/testthat/test-fa-boundary.R (several specific
# variances at 0 at the optimum, orthogonal starting loadings), one row per seed and order k:
# how each fit ended and how far its log-likelihood is from the dense REML optimum.
#   Rscript bench/fa_sweep.R build/plain/rlib [ks, e.g. 2,3,4] [seeds, e.g. 1:24] [fa or xfa]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
ks <- if (length(args) >= 2) eval(parse(text = paste0("c(", args[2], ")"))) else 2:4
seeds <- if (length(args) >= 3) eval(parse(text = args[3])) else 1:24
fun <- if (length(args) >= 4) args[4] else "fa"
suppressPackageStartupMessages(library(lumexa))
here <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "..", "tests", "testthat")
for (f in list.files(here, "^helper-.*\\.R$", full.names = TRUE)) source(f)
src <- parse(file.path(here, "test-fa-boundary.R"))
for (e in src) if (is.call(e) && identical(e[[1]], as.name("<-"))) eval(e)

ne <- 8
L0all <- cbind(rep(0.5, ne), rep(c(0.3, -0.3), 4), rep(c(0.2, 0.2, -0.2, -0.2), 2), rep(c(0.1, -0.1), each = 4))

# The dense optimum with every specific variance free to reach 0 (psi = p^2), from the given start.
dense_free <- function(d, L, psi, s2) {
  k <- ncol(L)
  L <- L %*% qr.Q(qr(t(L[1:k, , drop = FALSE])))
  free <- lower.tri(matrix(0, ne, k), diag = TRUE)
  unpack <- function(par) {
    Lm <- matrix(0, ne, k); Lm[free] <- par[seq_len(sum(free))]
    list(L = Lm, p = par[sum(free) + seq_len(ne)], s2 = exp(par[length(par)]))
  }
  fn <- function(par) {
    u <- unpack(par)
    tryCatch(fab_eval(d, tcrossprod(u$L) + diag(u$p^2), u$s2)$value, error = function(e) 1e100)
  }
  gr <- function(par) {
    u <- unpack(par)
    e <- fab_eval(d, tcrossprod(u$L) + diag(u$p^2), u$s2)
    c((2 * e$dG %*% u$L)[free], 2 * diag(e$dG) * u$p, e$ds2 * u$s2)
  }
  o <- optim(c(L[free], sqrt(pmax(psi, 1e-4)), log(s2)), fn, gr, method = "BFGS",
             control = list(reltol = 1e-14, maxit = 5000))
  u <- unpack(o$par)
  list(loglik = fab_eval(d, tcrossprod(u$L) + diag(u$p^2), u$s2)$loglik, psi = u$p^2)
}

rows <- list()
for (k in ks) for (seed in seeds) {
  d <- fab_data(seed)
  L0 <- L0all[, seq_len(k), drop = FALSE]
  o <- lmx_fa_term_model(d, y ~ env, "env", "geno", k, rep(0.5, ne), L0, fun = fun, extra = 25L, maxit = 200L,
                         workspace = 2e6, pworkspace = 2e6)
  msgs <- character(0)
  t0 <- proc.time()[[3]]
  capture.output(fit <- withCallingHandlers(tryCatch(lmx_main(o), error = function(e) { msgs <<- c(msgs, conditionMessage(e)); NULL }),
    warning = function(w) { msgs <<- c(msgs, conditionMessage(w)); invokeRestart("muffleWarning") }))
  secs <- proc.time()[[3]] - t0
  fac <- sprintf("%s(env, %d)", fun, k)
  nm <- sprintf("%s!psi.%d", fac, seq_len(ne))
  v <- fit$vparameters
  psi <- unname(v[nm])
  L <- matrix(v[sprintf("%s!L%d.%d", fac, rep(seq_len(k), each = ne), rep(seq_len(ne), k))], ne)
  s2 <- fit$sigma2
  ll <- fit$loglik - fit$nedf / 2 * log(2 * pi)
  r1 <- dense_free(d, sqrt(s2) * L, s2 * psi, s2)
  r2 <- dense_free(d, L0, rep(0.5, ne), 0.5)
  ref <- if (r1$loglik >= r2$loglik) r1 else r2
  # The optimum of the model with the fit's own zeros, from the fit's point, and whether each of
  # those zeros satisfies the boundary condition there: short of it is a fault of the fit; at it
  # with a better optimum elsewhere is another local optimum of the likelihood.
  zero <- which(psi == 0)
  Lr <- sqrt(s2) * L %*% qr.Q(qr(t(L[seq_len(k), , drop = FALSE])))
  loc <- tryCatch(fab_dense(d, Lr, zero, s2 * psi, s2), error = function(e) NULL)
  other <- setdiff(msgs, grep("Failed to rotate XFA loadings", msgs, value = TRUE, fixed = TRUE))
  rows[[length(rows) + 1]] <- data.frame(
    k = k, seed = seed, converge = fit$converge, short = signif(ref$loglik - ll, 3),
    local = if (is.null(loc)) NA else signif(loc$loglik - ll, 3),
    kkt = if (is.null(loc)) NA else all(loc$dpsi[zero] < 0) && all(abs(loc$dpsi[setdiff(seq_len(ne), zero)]) < 1e-3),
    zeros = sum(psi == 0), B = sum(fit$vparameters.con[nm] == "B"), ref_zeros = sum(ref$psi < 1e-6),
    secs = round(secs, 2), msg = substr(paste(unique(other), collapse = " | "), 1, 60))
  print(rows[[length(rows)]], row.names = FALSE)
}
tab <- do.call(rbind, rows)
cat("\n")
print(tab, row.names = FALSE)
ok <- tab$converge == 1 & abs(tab$short) < 1e-6
cat("\nreached (converge 1, within 1e-6):\n")
print(tapply(ok, tab$k, sum))
cat("converged short of the optimum with their own zeros, or at one the boundary conditions reject:\n")
print(tapply(tab$converge == 1 & tab$short >= 1e-6 & (tab$local >= 1e-6 | !tab$kkt), tab$k, sum))
cat("converged at another local optimum (own zeros, boundary conditions hold):\n")
print(tapply(tab$converge == 1 & tab$short >= 1e-6 & tab$local < 1e-6 & tab$kkt, tab$k, sum))
cat("stopped (converge 0):\n")
print(tapply(tab$converge != 1, tab$k, sum))
