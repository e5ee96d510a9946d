# Models with a structure group: random terms that share one variance structure, written as the R
# front end writes a str() term. `labels` are the group's term labels (e.g. c("g", "g:x"), an
# intercept and a slope over the levels of g); `components` the structures of the direct product,
# outermost first, each a list with
#   fun      the structure's function ("us", "diag", "idv", "id", "chol", "ante", ...),
#   order    its order,
#   name     the name its initial values are stored under in the G entry,
#   initial  a named vector of initial values (NULL for none), with `tgamma` and `con` letters,
#   k        the integer attribute "k" of the function (0 when absent).
# `other` random terms (each a scaled identity) may stand beside the group. The rest follows
# lmx_model.
lmx_group_model <- function(df, fixed, labels, components, group = "grp", other = character(0), ...) {
  o <- lmx_model(df, fixed, if (length(other)) reformulate(other) else NULL, ...)
  df <- o$data
  mt <- attr(df, "model.terms")
  all_labels <- c(labels, other)
  # The labels of one group follow one another, whatever order terms() would give them.
  tr <- terms(reformulate(all_labels))
  attr(tr, "term.labels") <- all_labels
  attr(tr, "str.group") <- c(rep(group, length(labels)), rep("", length(other)))
  vars <- unique(unlist(strsplit(all_labels, ":")))
  entries <- setNames(lapply(vars, function(x)
    if (is.factor(df[[x]])) lmx_vars_entry(x, levels(df[[x]])) else lmx_vars_entry(x, x)), vars)
  comps <- lapply(components, function(cmp) {
    f <- cmp$fun
    if (!is.null(cmp$k)) attr(f, "k") <- as.integer(cmp$k)
    list(FacNam = cmp$name, Fun = f, Call = cmp$call %||% cmp$name, Lvls = seq_len(cmp$order),
         Argv = cmp$name)
  })
  entries[[group]] <- list(FacNam = group, Call = comps)
  mt$random <- list(Terms.obj = tr, Vars = entries)
  attr(df, "model.terms") <- mt
  o$data <- df
  size <- prod(vapply(components, function(cmp) as.numeric(cmp$order), 0))
  entry <- list(variance = list(model = "str", size = size, initial = NA))
  for (cmp in components)
    if (!is.null(cmp$initial))
      entry[[cmp$name]] <- list(initial = cmp$initial, tgamma = cmp$tgamma, con = cmp$con)
  o$G <- c(setNames(list(entry), group), o$G)
  o
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Components of a d x d unstructured (or other packed) matrix named `name`, initial values from
# the packed lower triangle of M, row by row: variances typed G and kept positive, covariances C
# and unconstrained.
lmx_us_component <- function(M, name = "us", fun = "us", ...) {
  d <- nrow(M)
  i <- unlist(lapply(seq_len(d), function(r) rep(r, r)))
  j <- unlist(lapply(seq_len(d), seq_len))
  diag_el <- i == j
  list(fun = fun, order = d, name = name, call = paste0(fun, "(", d, ")"),
       initial = setNames(M[cbind(i, j)], paste0(name, "!", i, ":", j)),
       tgamma = ifelse(diag_el, "G", "C"), con = ifelse(diag_el, "P", "U"), ...)
}

# The identity over the levels of factor f of the data.
lmx_id_component <- function(df, f) {
  list(fun = "id", order = nlevels(df[[f]]), name = f, call = paste0("id(", f, ")"))
}

# The REML quantities of y = X b + e, var(e) = V block-diagonal over the record groups `blocks`
# (a factor), V_b = Vof(index of the records of block b): -2 log-likelihood less the constant,
# without profiling (the scale sits in V). Block by block, so that the dense check stays cheap.
lmx_block_reml <- function(y, X, blocks, Vof) {
  p <- ncol(X)
  ld <- 0
  XVX <- matrix(0, p, p)
  XVy <- numeric(p)
  yVy <- 0
  for (idx in split(seq_along(y), blocks)) {
    cV <- chol(Vof(idx))
    ld <- ld + 2 * sum(log(diag(cV)))
    Xb <- backsolve(cV, X[idx, , drop = FALSE], transpose = TRUE)
    yb <- backsolve(cV, y[idx], transpose = TRUE)
    XVX <- XVX + crossprod(Xb)
    XVy <- XVy + drop(crossprod(Xb, yb))
    yVy <- yVy + sum(yb^2)
  }
  c(logdetV = ld, logdetXVX = as.numeric(determinant(XVX)$modulus), ypy = yVy - sum(XVy * solve(XVX, XVy)))
}

# Components of a factor-analytic matrix L L' + diag(psi) over `order` = nrow(L) variables, k =
# ncol(L) factors: the loadings column by column (named name!L<f>.<i>, typed L, unconstrained; the
# positions in `fixed`, as c(i, f) pairs or a two-column matrix, held at their value), then the
# specific variances (name!psi.<i>, typed V, kept positive).
lmx_fa_component <- function(L, psi, name = "fa", fun = "facv", fixed = NULL) {
  L <- as.matrix(L)
  p <- nrow(L); k <- ncol(L)
  con_l <- matrix("U", p, k)
  if (!is.null(fixed)) con_l[matrix(fixed, ncol = 2)] <- "F"
  nm <- c(paste0(name, "!L", rep(seq_len(k), each = p), ".", rep(seq_len(p), k)), paste0(name, "!psi.", seq_len(p)))
  list(fun = fun, order = p, name = name, call = paste0(fun, "(", p, ")"),
       initial = setNames(c(L, psi), nm), tgamma = c(rep("L", p * k), rep("V", p)),
       con = c(con_l, rep("P", p)))
}

# A model with the factor-analytic term fa(<f>, k):<g> (the extended form: the k factors are extra
# levels of f; `fun` "rr" names the reduced-rank form, whose specific variances are all 0), y ~ `fixed`: initial specific variances psi (named fa(f, k)!psi.<i>, typed V, kept
# positive unless `con_psi` says otherwise) and loadings L (fa(f, k)!L<c>.<i>, typed L, constraint
# letters con_L); written <g>:fa(<f>, k) when fa_first is FALSE. The rest follows lmx_model.
lmx_fa_term_model <- function(df, fixed, f, g, k, psi, L, con_L = matrix("U", length(psi), k),
                              con_psi = rep("P", length(psi)), fun = "fa", fa_first = TRUE, ...) {
  o <- lmx_model(df, fixed, reformulate(if (fa_first) paste0(f, ":", g) else paste0(g, ":", f)), ...)
  p <- nlevels(df[[f]])
  fac <- sprintf("%s(%s, %d)", fun, f, k)
  label <- if (fa_first) paste0(fac, ":", g) else paste0(g, ":", fac)
  mt <- attr(o$data, "model.terms")
  tr <- terms(reformulate(label))
  attr(tr, "term.labels") <- label
  attr(tr, "str.group") <- ""
  mt$random$Terms.obj <- tr
  mt$random$Vars <- list(lmx_vars_entry(f, c(levels(df[[f]]), paste0("Comp", seq_len(k))), fun = fun, fungroup = fun,
                                        facnam = fac, call = fac, argv = c(f, as.character(k))),
                         lmx_vars_entry(g, levels(df[[g]])))
  names(mt$random$Vars) <- c(fac, g)
  if (!fa_first) mt$random$Vars <- rev(mt$random$Vars)
  attr(o$data, "model.terms") <- mt
  nm <- c(paste0(fac, "!psi.", seq_len(p)), paste0(fac, "!L", rep(seq_len(k), each = p), ".", rep(seq_len(p), k)))
  o$G <- setNames(list(list(variance = list(model = "str", size = (p + k) * nlevels(df[[g]]), initial = NA))), label)
  o$G[[label]][[fac]] <- list(initial = setNames(c(psi, L), nm), tgamma = c(rep("V", p), rep("L", p * k)),
                              con = c(con_psi, con_L))
  o
}
