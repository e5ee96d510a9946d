# Factor-analytic terms fa(env, k) with specific variances of exactly 0 in products with structures
# that have parameters of their own (ar1, diag, us) and in products of three structures: the REML
# optimum of a dense computation, V = Z (G (x) M1 (x) M2) Z' + s2 I with G = L L' + diag(psi) over
# the environments (the factors carry no data) and the dropped traits' psi held at 0.

# fa(f, k) crossed with `partners` (each list(var, fun, initial, tgamma, con); fun "id" without
# initial values), written f first or, with fa_first FALSE, last. Initial psi and L as in
# lmx_fa_term_model; the partners' parameters are stored under "<fun>(<var>)".
fa_product_model <- function(df, fixed, f, k, psi, L, partners, con_L = matrix("U", length(psi), k),
                             con_psi = rep("P", length(psi)), fun = "fa", fa_first = TRUE, ...) {
  vars <- vapply(partners, `[[`, "", "var")
  calls <- vapply(partners, function(pt) sprintf("%s(%s)", pt$fun, pt$var), "")
  o <- lmx_model(df, fixed, reformulate(paste(if (fa_first) c(f, vars) else c(vars, f), collapse = ":")), ...)
  p <- nlevels(df[[f]])
  fac <- sprintf("%s(%s, %d)", fun, f, k)
  label <- paste(if (fa_first) c(fac, calls) else c(calls, fac), collapse = ":")
  mt <- attr(o$data, "model.terms")
  tr <- terms(reformulate(label))
  attr(tr, "term.labels") <- label
  attr(tr, "str.group") <- ""
  mt$random$Terms.obj <- tr
  fav <- lmx_vars_entry(f, c(levels(df[[f]]), paste0("Comp", seq_len(k))), fun = fun, fungroup = fun, facnam = fac,
                        call = fac, argv = c(f, as.character(k)))
  pv <- lapply(seq_along(partners), function(j)
    lmx_vars_entry(vars[j], levels(df[[vars[j]]]), fun = partners[[j]]$fun, fungroup = partners[[j]]$fun,
                   facnam = calls[j], call = calls[j]))
  mt$random$Vars <- setNames(if (fa_first) c(list(fav), pv) else c(pv, list(fav)),
                             if (fa_first) c(fac, calls) else c(calls, fac))
  attr(o$data, "model.terms") <- mt
  nm <- c(paste0(fac, "!psi.", seq_len(p)), paste0(fac, "!L", rep(seq_len(k), each = p), ".", rep(seq_len(p), k)))
  size <- (p + k) * prod(vapply(vars, function(v) nlevels(df[[v]]), 0))
  o$G <- setNames(list(list(variance = list(model = "str", size = size, initial = NA))), label)
  o$G[[label]][[fac]] <- list(initial = setNames(c(psi, L), nm), tgamma = c(rep("V", p), rep("L", p * k)),
                              con = c(con_psi, con_L))
  for (j in seq_along(partners))
    if (!is.null(partners[[j]]$initial))
      o$G[[label]][[calls[j]]] <- partners[[j]][c("initial", "tgamma", "con")]
  o
}

# Partner structures of the dense reference: n working parameters th, the matrix M(th) and its
# derivatives. The diagonal and the 2 x 2 unstructured matrix have their first element at 1.
fp_ar1 <- function(m) {
  D <- abs(outer(seq_len(m), seq_len(m), "-"))
  list(n = 1, M = function(th) tanh(th)^D, dM = function(th) list(D * tanh(th)^pmax(D - 1, 0) * (1 - tanh(th)^2)))
}
fp_id <- function(m) list(n = 0, M = function(th) diag(m), dM = function(th) list())
fp_diag <- function(m) list(n = m - 1, M = function(th) diag(c(1, exp(th)), m),
                            dM = function(th) lapply(seq_len(m - 1), function(j) {
                              D <- matrix(0, m, m)
                              D[j + 1, j + 1] <- exp(th[j])
                              D
                            }))
# [1, a; a, a^2 + b^2], th = (a, log b).
fp_us2 <- function() list(n = 2, M = function(th) matrix(c(1, th[1], th[1], th[1]^2 + exp(2 * th[2])), 2),
                          dM = function(th) list(matrix(c(0, 1, 1, 2 * th[1]), 2),
                                                 matrix(c(0, 0, 0, 2 * exp(2 * th[2])), 2)))

# The REML optimum by BFGS with the analytic gradient over the loadings (the first loading of each
# later factor's leading rows fixed at 0), log psi except at psi_zero, the partners' th and log s2.
# Z maps the records to the cells env x partner levels (env slowest; fastest with `last`).
fp_dense <- function(y, X, Z, L0, psi_zero, partners, starts, start_psi = rep(0.5, nrow(L0)), last = FALSE) {
  p <- nrow(L0); k <- ncol(L0)
  free <- matrix(TRUE, p, k)
  if (k > 1) for (f in 2:k) free[seq_len(f - 1), f] <- FALSE
  nl <- sum(free)
  est <- setdiff(seq_len(p), psi_zero)
  np <- vapply(partners, `[[`, 0, "n")
  kr <- function(mats) Reduce(kronecker, if (last) c(mats[-1], mats[1]) else mats, 1)
  unpack <- function(par) {
    L <- matrix(0, p, k)
    L[free] <- par[seq_len(nl)]
    psi <- numeric(p)
    psi[est] <- exp(par[nl + seq_along(est)])
    at <- nl + length(est) + c(0, cumsum(np))
    th <- lapply(seq_along(partners), function(j) par[at[j] + seq_len(np[j])])
    list(L = L, psi = psi, th = th, s2 = exp(par[length(par)]))
  }
  core <- function(par) {
    u <- unpack(par)
    Ms <- lapply(seq_along(partners), function(j) partners[[j]]$M(u$th[[j]]))
    G <- tcrossprod(u$L) + diag(u$psi, p)
    cV <- chol(Z %*% kr(c(list(G), Ms)) %*% t(Z) + diag(u$s2, length(y)))
    Vi <- chol2inv(cV)
    ViX <- Vi %*% X
    cX <- chol(crossprod(X, ViX))
    P <- Vi - ViX %*% chol2inv(cX) %*% t(ViX)
    Py <- drop(P %*% y)
    list(u = u, Ms = Ms, G = G, P = P, Py = Py,
         val = sum(log(diag(cV))) + sum(log(diag(cX))) + 0.5 * sum(y * Py))
  }
  fn <- function(par) tryCatch(core(par)$val, error = function(e) 1e100)
  # tr(P Z D Z') and y'P Z D Z'P y through Z'PZ and Z'Py, D each parameter's derivative of the
  # cells' variance.
  gr <- function(par) {
    cc <- core(par)
    u <- cc$u
    dG <- list()
    for (i in seq_len(nl)) {
      E <- matrix(0, p, k)
      E[which(free)[i]] <- 1
      dG[[length(dG) + 1]] <- kr(c(list(E %*% t(u$L) + u$L %*% t(E)), cc$Ms))
    }
    for (i in est) dG[[length(dG) + 1]] <- kr(c(list(diag(replace(numeric(p), i, u$psi[i]), p)), cc$Ms))
    for (j in seq_along(partners))
      for (D in partners[[j]]$dM(u$th[[j]])) {
        mats <- c(list(cc$G), cc$Ms)
        mats[[j + 1]] <- D
        dG[[length(dG) + 1]] <- kr(mats)
      }
    ZPZ <- crossprod(Z, cc$P %*% Z)
    ZPy <- drop(crossprod(Z, cc$Py))
    c(vapply(dG, function(D) 0.5 * (sum(ZPZ * D) - sum(ZPy * (D %*% ZPy))), 0),
      0.5 * u$s2 * (sum(diag(cc$P)) - sum(cc$Py^2)))
  }
  o <- optim(c(L0[free], log(start_psi[est]), unlist(starts), 0), fn, gr, method = "BFGS",
             control = list(reltol = 1e-15, maxit = 3000))
  u <- unpack(o$par)
  list(loglik = -o$value - (length(y) - ncol(X)) / 2 * log(2 * pi), G = tcrossprod(u$L) + diag(u$psi, p),
       M = lapply(seq_along(partners), function(j) partners[[j]]$M(u$th[[j]])))
}

# Records on the cells env x the partners' factors (levels in `dims`, env slowest), two plots per
# cell, a fifth missing; the cell effects drawn from G (x) M1 (x) ..., G = L L' + diag(psi).
fp_data <- function(seed, dims, Ms, L = c(0.9, 1.1, 0.7, 1.0, 0.8), psi = c(0.6, 0, 0.8, 0.5, 0.7), last = FALSE) {
  set.seed(seed)
  ne <- length(L)
  levels_of <- c(list(env = paste0("E", seq_len(ne))), lapply(seq_along(dims), function(j)
    sprintf("%s%02d", toupper(names(dims)[j]), seq_len(dims[[j]]))))
  names(levels_of)[-1] <- names(dims)
  mats <- c(list(tcrossprod(L) + diag(psi)), Ms)
  if (last) {
    levels_of <- c(levels_of[-1], levels_of[1])
    mats <- c(mats[-1], mats[1])
  }
  S <- Reduce(kronecker, mats, 1)
  u <- drop(crossprod(chol(S + diag(1e-9, nrow(S))), rnorm(nrow(S))))
  cells <- do.call(expand.grid, rev(levels_of))
  cell <- rep(seq_len(nrow(cells)), each = 2)
  cell <- cell[runif(length(cell)) < 0.8]
  d <- cells[cell, names(levels_of), drop = FALSE]
  d$y <- 10 + as.integer(d$env) + u[cell] + rnorm(nrow(d), sd = 0.7)
  rownames(d) <- NULL
  list(d = d, Z = outer(cell, seq_len(nrow(cells)), "==") * 1)
}

# The partner matrices of a fit, named as fa_product_model stores them.
fp_fit_matrix <- function(fit, fun, var, m) {
  v <- fit$vparameters
  at <- function(s) v[[sprintf("%s(%s)!%s", fun, var, s)]]
  switch(fun,
         id = diag(m),
         vm = fp_relationship(m),
         ar1 = at("cor")^abs(outer(seq_len(m), seq_len(m), "-")),
         diag = diag(vapply(seq_len(m), function(i) at(i), 0)),
         us = matrix(c(at("1:1"), at("2:1"), at("2:1"), at("2:2")), 2))
}

fp_partner <- function(var, fun, m) {
  switch(fun,
         id = list(var = var, fun = "id"),
         vm = list(var = var, fun = "vm"),
         ar1 = list(var = var, fun = "ar1", initial = setNames(0.3, paste0("ar1(", var, ")!cor")), tgamma = "R",
                    con = "U"),
         diag = list(var = var, fun = "diag", initial = setNames(rep(1, m), sprintf("diag(%s)!%d", var, seq_len(m))),
                     tgamma = rep("G", m), con = c("F", rep("P", m - 1))),
         us = list(var = var, fun = "us", initial = setNames(c(1, 0.2, 1), paste0("us(", var, ")!", c("1:1", "2:1", "2:2"))),
                   tgamma = c("G", "C", "G"), con = c("F", "U", "P")))
}

# Half-sib families of two: the relationship matrix of a vm() partner, given as A itself.
fp_relationship <- function(m) {
  fam <- rep(seq_len(m / 2), each = 2)
  diag(m) + 0.25 * (outer(fam, fam, "==") - diag(m))
}

fp_reference <- function(fun, m) switch(fun, id = fp_id(m), ar1 = fp_ar1(m), diag = fp_diag(m), us = fp_us2(),
                                        vm = list(n = 0, M = function(th) fp_relationship(m), dM = function(th) list()))
fp_start <- function(fun, m) switch(fun, id = NULL, vm = NULL, ar1 = atanh(0.3), diag = rep(0, m - 1), us = c(0.2, log(sqrt(0.96))))

# Fits case cs (partners as list(var, fun, m) in term order after env, psi_zero the dropped traits,
# `start_zero` how a dropped trait's psi is given: "F" or a start of 0 under "P") and its dense
# reference; the fit's G is on the data's scale (times sigma2), the partners' matrices as they are.
fp_case <- function(cs) {
  dims <- setNames(lapply(cs$partners, `[[`, "m"), vapply(cs$partners, `[[`, "", "var"))
  truth <- lapply(cs$partners, function(pt) switch(pt$fun, ar1 = fp_ar1(pt$m)$M(atanh(0.5)),
                                                  diag = diag(seq(1, 2, length.out = pt$m)),
                                                  us = matrix(c(1, 0.5, 0.5, 1.5), 2),
                                                  vm = fp_relationship(pt$m), diag(pt$m)))
  last <- isTRUE(cs$last)
  dat <- fp_data(cs$seed, dims, truth, psi = replace(c(0.6, 0.6, 0.8, 0.5, 0.7), cs$zero, 0), last = last)
  ne <- 5
  psi <- replace(rep(0.5, ne), cs$zero, 0)
  con_psi <- ifelse(psi == 0, cs$start_zero %||% "F", "P")
  o <- fa_product_model(dat$d, y ~ env, "env", 1, psi, matrix(0.5, ne, 1),
                        lapply(cs$partners, function(pt) fp_partner(pt$var, pt$fun, pt$m)), con_psi = con_psi,
                        fun = cs$fun %||% "fa", fa_first = !last, extra = cs$extra %||% 25L, maxit = 200L,
                        workspace = 2e6, pworkspace = 2e6)
  for (pt in cs$partners)
    if (pt$fun == "vm")
      o$known <- list(obj = list(A = fp_relationship(pt$m)),
                      info = setNames(list(list(singG = "", inverse = 0L, sparse = 0L, kelmoro = 0L, logdet = NA_real_,
                                                geneticGroups = c(0L, 0L), Source = "A")), sprintf("vm(%s)", pt$var)),
                      mef = list())
  # A vm() partner has no initial values of its own, which the fit notes on the console.
  capture.output(fit <- lmx_main(o))
  ref <- fp_dense(dat$d$y, model.matrix(~ env, dat$d), dat$Z, matrix(0.5, ne, 1), cs$zero,
                  lapply(cs$partners, function(pt) fp_reference(pt$fun, pt$m)),
                  lapply(cs$partners, function(pt) fp_start(pt$fun, pt$m)), last = last)
  list(fit = fit, ref = ref, name = sprintf("%s(env, 1)", cs$fun %||% "fa"))
}

fp_check <- function(r, cs, label) {
  fit <- r$fit
  expect_identical(fit$converge, 1L, label = label)
  v <- fit$vparameters
  psi <- v[sprintf("%s!psi.%d", r$name, 1:5)]
  expect_identical(unname(psi[cs$zero]), rep(0, length(cs$zero)), label = label)
  # A start of 0 under "P" is held at 0 as "F".
  expect_identical(unname(fit$vparameters.con[sprintf("%s!psi.%d", r$name, cs$zero)]), rep("F", length(cs$zero)),
                   label = label)
  expect_true(all(psi[-cs$zero] > 0.1), label = label)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), r$ref$loglik, tolerance = 1e-6, scale = 1, label = label)
  G <- fit$sigma2 * (tcrossprod(v[sprintf("%s!L1.%d", r$name, 1:5)]) + diag(psi))
  expect_equal(G, r$ref$G, tolerance = 1e-4, scale = 1, ignore_attr = TRUE, label = label)
  for (j in seq_along(cs$partners)) {
    pt <- cs$partners[[j]]
    expect_equal(fp_fit_matrix(fit, pt$fun, pt$var, pt$m), r$ref$M[[j]], tolerance = 1e-4, scale = 1,
                 ignore_attr = TRUE, label = paste(label, pt$fun))
  }
}

test_that("zero specific variances beside ar1, diagonal and unstructured structures reach the dense optimum", {
  cases <- list(
    list(seed = 8, zero = 2, partners = list(list(var = "b", fun = "ar1", m = 24))),
    list(seed = 8, zero = 2, partners = list(list(var = "s", fun = "diag", m = 3), list(var = "g", fun = "id", m = 8))),
    list(seed = 8, zero = 2, partners = list(list(var = "s", fun = "us", m = 2), list(var = "g", fun = "id", m = 12))),
    # The dropped trait's psi started at 0 under "P" rather than given as "F".
    list(seed = 10, zero = 2, partners = list(list(var = "b", fun = "ar1", m = 24)), start_zero = "P"),
    # Written ar1(b):fa(env, 1): the factor-analytic structure last, the environments fastest.
    list(seed = 2, zero = c(2, 4), partners = list(list(var = "b", fun = "ar1", m = 24)), last = TRUE))
  for (cs in cases) {
    label <- paste(vapply(cs$partners, `[[`, "", "fun"), collapse = ":")
    fp_check(fp_case(cs), cs, label)
  }
})

test_that("zero specific variances in products of three structures reach the dense optimum", {
  # fa(env, 1):id(a):ar1(b), fa(env, 1):ar1(r):ar1(c) and fa(env, 1):ar1(b):vm(g) with related
  # genotypes (A r of the dropped trait solved from A^-1 between the other structures' levels);
  # rr(env, 1):ar1(b) drops every trait (G = L L').
  cases <- list(
    list(seed = 8, zero = 2, partners = list(list(var = "b", fun = "ar1", m = 4), list(var = "g", fun = "vm", m = 10))),
    list(seed = 3, zero = 2, partners = list(list(var = "a", fun = "id", m = 4), list(var = "b", fun = "ar1", m = 6))),
    list(seed = 4, zero = c(1, 3), partners = list(list(var = "r", fun = "ar1", m = 5), list(var = "c", fun = "ar1", m = 5))),
    list(seed = 5, zero = 1:5, fun = "rr", partners = list(list(var = "b", fun = "ar1", m = 24)), extra = 80L))
  for (cs in cases) {
    label <- paste(c(cs$fun %||% "fa", vapply(cs$partners, `[[`, "", "fun")), collapse = ":")
    fp_check(fp_case(cs), cs, label)
  }
})
