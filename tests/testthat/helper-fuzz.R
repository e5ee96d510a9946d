# Seeded fuzz of the six R objects of zl_main: malformed variants of good models over every
# structure, family and request, each call in a forked child of its own under a time and a memory
# limit. test-fuzz-zl-main.R runs a modest count; bench/fuzz_sweep.R runs thousands over a range
# of seeds and counts the outcomes.

# Models as a new user's data gives them: unstructured matrices of order 2 and 3 whose optimum is
# singular, a random slope on a covariate far from zero, a response mostly missing, nested and
# crossed terms with empty cells, factor-analytic terms whose specific variances go to zero.
fuzz_user_bases <- function() {
  set.seed(4)
  sl <- data.frame(g = factor(rep(1:20, each = 8)), x = round(runif(160, 0, 5), 2))
  u <- rnorm(20)
  sl$y <- 3 + 0.5 * sl$x + 1.5 * u[sl$g] + 0.4 * u[sl$g] * sl$x + rnorm(160)
  us2 <- function(d, x, M) {
    lmx_group_model(d, as.formula(paste("y ~", x)), c("g", paste0("g:", x)),
                    list(lmx_us_component(M), lmx_id_component(d, "g")), extra = 5L, maxit = 40L)
  }
  # Three environments whose genetic matrix has rank one.
  set.seed(43)
  me <- expand.grid(rep = 1:2, geno = factor(seq_len(30)), env = factor(paste0("E", 1:3)))
  v <- c(1.5, 1, -0.8)
  me$y <- c(10, 12, 14)[me$env] + (v %o% rnorm(30))[cbind(as.integer(me$env), as.integer(me$geno))] + rnorm(nrow(me))
  me$rep <- NULL
  us3 <- lmx_group_model(me, y ~ env, "env:geno", list(lmx_us_component(diag(3) * 0.5), lmx_id_component(me, "geno")),
                         extra = 5L, maxit = 40L)
  # Years as the covariate of a random slope.
  yr <- transform(sl, year = 1990 + round(6 * x))
  yr$y <- 20 + 0.3 * (yr$year - 2005) + rnorm(20, sd = 2)[yr$g] + rnorm(20, sd = 0.2)[yr$g] * (yr$year - 2005) +
    rnorm(160)
  # Two thirds of the responses missing.
  set.seed(47)
  mi <- data.frame(Block = factor(rep(1:10, each = 6)), x = rnorm(60))
  mi$y <- 1 + mi$x + rnorm(10)[mi$Block] + rnorm(60)
  mi$y[sample(60, 40)] <- NA
  # Nested plots within sites and crossed rows and columns, a third of the cells empty.
  set.seed(53)
  ne <- expand.grid(k = 1:2, P = factor(1:4), A = factor(1:6), R = factor(1:5))
  ne <- ne[runif(nrow(ne)) > 1 / 3, ]
  ne$C <- factor(sample(1:6, nrow(ne), TRUE))
  ne$y <- rnorm(6)[ne$A] + rnorm(24, sd = 0.6)[(as.integer(ne$A) - 1) * 4 + as.integer(ne$P)] +
    rnorm(5)[ne$R] + rnorm(nrow(ne))
  ne$x <- rnorm(nrow(ne))
  ne$k <- NULL
  rownames(ne) <- NULL
  # Four environments, one of them without variance of its own.
  fa0 <- lmx_state_met_data()
  psi0 <- c(0.5, 0, 0.5, 0.5)
  list(
    us2_pos = us2(sl, "x", diag(2) * 0.1),
    us2_neg = us2(transform(sl, y = y - 0.8 * u[g] * x), "x", matrix(c(0.5, -0.1, -0.1, 0.1), 2)),
    us3_rank1 = us3,
    slope_years = us2(yr, "year", diag(2) * 0.1),
    missing = lmx_model(mi, y ~ x, ~ Block, extra = 3L),
    nested_empty = lmx_model(ne, y ~ x, ~ A + A:P, extra = 3L),
    crossed_empty = lmx_model(ne, y ~ x, ~ R + C + R:C, extra = 3L),
    fa_psi0 = lmx_fa_term_model(fa0, y ~ env, "env", "geno", 1, psi0, matrix(0.5, 4, 1), extra = 10L, maxit = 60L,
                                workspace = 2e6, pworkspace = 2e6),
    xfa_psi0 = lmx_fa_term_model(fa0, y ~ env, "env", "geno", 1, psi0, matrix(0.5, 4, 1), fun = "xfa",
                                 con_psi = c("P", "F", "P", "P"), extra = 10L, maxit = 60L, workspace = 2e6,
                                 pworkspace = 2e6))
}

# Good models, one or more per structure, GLM family and link, and request.
fuzz_bases <- function() {
  main <- lmx_objects()
  known <- lmx_known_objects()
  # AR1 over time within subjects in the residual.
  ar1 <- lmx_objects(n = 60, seed = 11)
  df <- ar1$data
  df$subject <- rep(1:10, each = 6)
  df$time <- rep(1:6, 10)
  attr(df, "model.terms") <- list(
    fixed = list(Terms.obj = lmx_terms(y ~ x), Vars = list(x = lmx_vars_entry("x", "x"))),
    random = list(Terms.obj = lmx_terms(~ 1), Vars = list()),
    sparse = list(Terms.obj = lmx_terms(~ 1), Vars = list()))
  ar1$data <- df
  ar1$resid <- list(units = list(
    list(model = "idv", size = 60L, initial = c("units!R" = 1), tgamma = "V", con = "P"),
    list(facnam = "subject", model = c(subject = "id"), levels = 1:10, uniq = 1:10, call = "id(subject)", initial = NA),
    list(facnam = "time", model = c(time = "ar1"), levels = 1:6, uniq = 1:6, call = "ar1(time)",
         initial = c("time!cor" = 0.1), tgamma = "R", con = "U")))
  attr(ar1$resid, "conditioning.factor") <- ""
  ar1$G <- list()
  bases <- list(main = main, known = known, ar1 = ar1, marker = lmx_marker_objects())
  # A factor-analytic term, a GLMM, a spatial residual, a US matrix, a prediction and a
  # Kenward-Roger request (the state tests' fits), and a reduced-rank term.
  cases <- lmx_state_cases()
  for (b in c("fa", "glmm", "spatial", "us", "predict", "kr", "rr_near")) bases[[b]] <- cases[[b]]()
  # The other GLM families, two traits and an ordinal response.
  set.seed(17)
  gd <- data.frame(Block = factor(rep(1:10, each = 6)), x = runif(60))
  eta <- 0.5 + 0.8 * gd$x + rnorm(10, sd = 0.4)[gd$Block]
  gd$yp <- rpois(60, exp(eta))
  gd$yg <- rgamma(60, shape = 4, rate = 4 / exp(eta))
  gd$yo <- findInterval(eta + rlogis(60), c(0.3, 1.3)) + 1L
  gd$y1 <- eta + rnorm(60, sd = 0.5)
  gd$y2 <- 0.6 * eta + rnorm(60, sd = 0.5)
  gd$yb <- rbinom(60, 1, plogis(eta - 1.2))
  gd$yig <- fuzz_rinvgauss(60, mu = exp(eta) / 2, shape = 6)
  bases$poisson <- lmx_glm_model(gd, yp ~ x, ~ Block, "poisson", "log", extra = 3L)
  bases$gamma <- lmx_glm_model(gd, yg ~ x, ~ Block, "Gamma", "log", extra = 3L)
  bases$traits <- lmx_mv_model(gd, c("y1", "y2"), R = matrix(c(0.3, 0.1, 0.1, 0.3), 2),
                               random = list(Block = matrix(c(0.2, 0.1, 0.1, 0.2), 2)), fixed = ~ trait + trait:x,
                               extra = 5L)
  bases$ordinal <- lmx_ordinal_model(gd, "yo", "trait + x", 2, random = ~ Block, extra = 3L)
  # Every family with every link it is used with.
  glms <- list(probit = list("yb", "binomial", "probit"), cloglog = list("yb", "binomial", "cloglog"),
               poisson_sqrt = list("yp", "poisson", "sqrt"), poisson_identity = list("yp", "poisson", "identity"),
               gamma_inverse = list("yg", "Gamma", "inverse"), gamma_identity = list("yg", "Gamma", "identity"),
               invgauss = list("yig", "inverse.gaussian", "1/mu^2"), gaussian_log = list("yg", "gaussian", "log"))
  for (b in names(glms)) {
    g <- glms[[b]]
    bases[[b]] <- lmx_glm_model(gd, as.formula(paste(g[[1]], "~ x")), ~ Block, g[[2]], g[[3]], extra = 3L)
  }
  bases$negbin <- lmx_glm_model(gd, yp ~ x, ~ Block, "negative.binomial", "log", phi = 2, extra = 3L)
  bases$sections <- fuzz_section_base()
  c(bases, fuzz_structure_bases(), fuzz_user_bases())
}

# Inverse Gaussian draws by the transformation of Michael, Schucany and Haas (no package needed).
fuzz_rinvgauss <- function(n, mu, shape) {
  nu <- rnorm(n)^2
  x <- mu + mu^2 * nu / (2 * shape) - mu / (2 * shape) * sqrt(4 * mu * shape * nu + mu^2 * nu^2)
  ifelse(runif(n) <= mu / (mu + x), x, mu^2 / x)
}

# The variance structures not among the bases above: diag, chol and ante matrices of an intercept
# and slope, a covariance-form factor-analytic matrix, the extended factor-analytic term, moving
# average and ARMA residuals, Gaussian and Matérn metrics, a known matrix given as sparse triplets
# of its inverse, and marker effects over it.
fuzz_structure_bases <- function() {
  set.seed(7)
  sl <- data.frame(g = factor(rep(1:12, each = 8)), x = round(runif(96, 0, 5), 1))
  sl$y <- 3 + 0.5 * sl$x + rnorm(12, sd = 1.5)[sl$g] + rnorm(12, sd = 0.4)[sl$g] * sl$x + rnorm(96)
  slope <- function(cmp) lmx_group_model(sl, y ~ x, c("g", "g:x"), list(cmp, lmx_id_component(sl, "g")), extra = 5L)
  met <- lmx_state_met_data()
  out <- list(
    diag = slope(list(fun = "diag", order = 2, name = "diag", call = "diag(2)",
                      initial = c("diag!1" = 0.1, "diag!2" = 0.1), tgamma = c("G", "G"), con = c("P", "P"))),
    chol = slope(lmx_us_component(diag(2) * 0.1, name = "chol", fun = "chol", k = 1L)),
    ante = slope(lmx_us_component(diag(2) * 0.1, name = "ante", fun = "ante", k = 1L)),
    facv = lmx_group_model(met, y ~ env, "env:geno", list(lmx_fa_component(matrix(0.5, 4, 1), rep(0.5, 4)),
                                                           lmx_id_component(met, "geno")), extra = 5L),
    xfa = lmx_fa_term_model(met, y ~ env, "env", "geno", 1, rep(0.5, 4), matrix(0.5, 4, 1), fun = "xfa",
                            extra = 5L))
  # Residuals over time within subjects.
  set.seed(31)
  td <- data.frame(subject = rep(1:10, each = 8), time = rep(1:8, 10), x = rnorm(80))
  td$y <- 1 + 0.5 * td$x + unlist(lapply(1:10, function(s) as.numeric(arima.sim(list(ar = 0.4, ma = 0.3), 8))))
  for (m in list(list("ma1", c("time!ma1" = 0.1)), list("arma", c("time!phi" = 0.2, "time!theta" = 0.1)))) {
    o <- lmx_ar1_objects(td, 0.1, extra = 3L)
    o$resid$units[[3]][c("model", "call", "initial")] <- list(c(time = m[[1]]), paste0(m[[1]], "(time)"), m[[2]])
    o$resid$units[[3]][c("tgamma", "con")] <- list(rep("R", length(m[[2]])), rep("U", length(m[[2]])))
    out[[m[[1]]]] <- o
  }
  set.seed(13)
  pos <- sort(runif(30, 0, 10))
  sd <- data.frame(pos = pos, pos2 = 0, x = rnorm(30))
  sd$y <- 1 + 0.5 * sd$x + drop(t(chol(exp(-abs(outer(pos, pos, "-")) / 1.5))) %*% rnorm(30))
  # The Gaussian metric needs points further apart to stay well conditioned.
  out$gau <- lmx_spatial_objects(transform(sd, pos = 4 * pos), "gau", c("pos!pow" = 0.5), extra = 5L)
  out$matern <- lmx_spatial_objects(sd, "mtrn", c("pos!phi" = 2, "pos!nu" = 0.5), con = c("U", "F"), two_d = TRUE,
                                    extra = 5L)
  # The inverse of the known matrix as triplets (row, column, value) of its lower triangle.
  triplets <- function(K) {
    Ki <- solve(K)
    ij <- which(lower.tri(Ki, diag = TRUE) & abs(Ki) > 1e-12, arr.ind = TRUE)
    ij <- ij[order(ij[, 1], ij[, 2]), , drop = FALSE]
    cbind(ij, Ki[ij])
  }
  ks <- lmx_known_objects()
  K <- ks$known$obj$K
  ks$known$obj$K <- triplets(K)
  ks$known$info$Block[c("inverse", "sparse", "logdet")] <- list(1L, 1L, as.numeric(determinant(K)$modulus))
  out$known_sparse <- ks
  ms <- lmx_marker_objects()
  Gm <- solve(ms$known$obj$K)
  ms$known$obj$K <- triplets(Gm)
  ms$known$info$Block[c("sparse", "logdet")] <- list(1L, as.numeric(determinant(Gm)$modulus))
  out$marker_sparse <- ms
  out
}

# Every place a mutation can reach: list elements and attributes, as paths of steps. The points
# environment is left whole (it is shared by reference); the environment itself can be replaced.
fuzz_paths <- function(x, path = list(), depth = 0) {
  out <- list(path)
  if (depth > 6 || is.environment(x) || is.function(x)) return(out)
  if (is.list(x)) for (i in seq_along(x)) out <- c(out, fuzz_paths(x[[i]], c(path, list(list("e", i))), depth + 1))
  for (a in setdiff(names(attributes(x)), c("names", "row.names", "class", "dim", "dimnames", "levels")))
    out <- c(out, fuzz_paths(attr(x, a, exact = TRUE), c(path, list(list("a", a))), depth + 1))
  out
}

fuzz_get <- function(x, path) {
  for (s in path) x <- if (s[[1]] == "e") x[[s[[2]]]] else attr(x, s[[2]], exact = TRUE)
  x
}

# Sets (or, for NULL, drops) the value at `path`, keeping every other attribute as it was.
fuzz_set <- function(x, path, value) {
  if (length(path) == 0) return(value)
  s <- path[[1]]
  if (s[[1]] == "a") {
    inner <- if (length(path) > 1) fuzz_set(attr(x, s[[2]], exact = TRUE), path[-1], value) else value
    attr(x, s[[2]]) <- inner
    return(x)
  }
  i <- s[[2]]
  att <- attributes(x)
  y <- unclass(x)
  attributes(y) <- NULL
  if (length(path) == 1 && is.null(value)) {
    y <- y[-i]
    if (!is.null(att$names)) att$names <- att$names[-i]
  } else {
    y[i] <- list(if (length(path) > 1) fuzz_set(x[[i]], path[-1], value) else value)
  }
  attributes(y) <- att
  y
}

# One malformed version of the value v: dropped, another type, length or shape, missing,
# non-finite, negative, out-of-range or huge entries, zero length, or very long.
fuzz_value <- function(v) {
  n <- length(v)
  num <- is.numeric(v) && n > 0
  at <- function(val) { w <- if (is.integer(v) && !is.integer(val)) as.numeric(v) else v; w[sample.int(n, 1)] <- val; w }
  switch(sample.int(24, 1),
    NULL,
    character(0),
    if (num) at(NA) else NA,
    if (num) at(Inf) else Inf,
    if (num) at(NaN) else NaN,
    1e300,
    .Machine$integer.max,
    -1L,
    0L,
    if (n > 1) v[seq_len(n %/% 2)] else c(v, v),
    if (is.atomic(v) && n > 0) as.character(v) else "x",
    list(1, "a"),
    matrix(1, 2, 3),
    if (num) at(-v[sample.int(n, 1)] - 1) else -5,
    if (num) at(suppressWarnings(max(v, na.rm = TRUE)) * 3 + 7) else 1e9,
    new.env(),
    # Zero length of the same type, and a length far beyond anything the model names.
    if (is.atomic(v) || is.list(v)) v[0] else NULL,
    if (is.atomic(v) && n > 0 && is.null(dim(v))) rep_len(v, 2e6) else seq_len(2e6),
    if (num) at(-Inf) else -Inf,
    if (num) at(sample(c(1e-300, -1e-300, 2^31, -2^31, 1e15), 1)) else 2^31,
    if (is.atomic(v) && n > 0) as.logical(v) else TRUE,
    if (is.atomic(v) && n > 0 && is.null(dim(v))) factor(v) else factor("a"),
    complex(real = 1, imaginary = 1),
    if (is.list(v) && n > 0) unname(v) else if (n > 0) setNames(v, NULL) else list())
}

# `count` malformed variants of each base: a fixed seed, one to three mutations each. A mutation
# changes one value, or puts the value at the same place in another base in its stead (the six
# objects then disagree with each other in shape).
fuzz_variants <- function(bases, count, seed = 20240) {
  set.seed(seed)
  out <- list()
  for (b in names(bases)) {
    base <- bases[[b]]
    paths <- fuzz_paths(base)[-1]
    # A huge workspace is a valid request that takes that much memory: not fuzzed.
    ws <- which(names(base$opts) %in% c("workspace", "pworkspace"))
    paths <- Filter(function(p) !(p[[1]][[2]] == 6 && length(p) >= 2 && p[[2]][[2]] %in% ws), paths)
    for (k in seq_len(count)) {
      o <- base
      what <- character(0)
      # Kenward-Roger degrees of freedom and a prediction table (with its SEs and SEDs) over the
      # first fixed term, on every structure and family.
      if (runif(1) < 0.2) {
        o$opts$denDF <- 6L
        what <- "KR"
      }
      if (runif(1) < 0.2) {
        on <- names(attr(o$data, "model.terms")$fixed$Vars)[1]
        o$pred <- list(classify = on, vcov = 1L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
        what <- c(what, paste("predict", on))
      }
      for (m in seq_len(sample(1:3, 1, prob = c(0.7, 0.2, 0.1)))) {
        p <- paths[[sample.int(length(paths), 1)]]
        from <- NULL
        if (runif(1) < 0.15) {
          other <- sample(setdiff(names(bases), b), 1)
          value <- tryCatch(fuzz_get(bases[[other]], p), error = function(e) NULL)
          if (is.null(value) || identical(value, tryCatch(fuzz_get(o, p), error = function(e) NULL))) next
          from <- other
        } else {
          current <- tryCatch(fuzz_get(o, p), error = function(e) NULL)
          value <- tryCatch(fuzz_value(current), error = function(e) NULL)
        }
        o2 <- tryCatch(fuzz_set(o, p, value), error = function(e) NULL)
        if (is.null(o2)) next
        o <- o2
        what <- c(what, paste0(paste(vapply(p, function(s) as.character(s[[2]]), ""), collapse = "/"),
                               if (!is.null(from)) paste0(" from ", from)))
      }
      out[[length(out) + 1]] <- list(objects = o, base = b, label = paste0(b, ": ", paste(what, collapse = " + ")))
    }
  }
  out
}

# One call with its warnings counted: the result, or the error text with class fuzz_error.
fuzz_call <- function(o) {
  warned <- FALSE
  r <- withCallingHandlers(
    tryCatch(lmx_main(o), error = function(e) structure(conditionMessage(e), class = "fuzz_error")),
    warning = function(w) { warned <<- TRUE; invokeRestart("muffleWarning") })
  list(r = r, warned = warned)
}

# What is wrong with the outcome of one call: a converged fit whose log-likelihood or sigma2 is not a
# finite number (or sigma2 below 0), or NaN or an infinite value anywhere in a result that came
# without a warning (no good base holds either).
fuzz_verdict <- function(r, warned) {
  holds_nan <- function(x) {
    if (is.list(x)) return(any(vapply(x, holds_nan, logical(1))))
    is.numeric(x) && any(is.nan(x) | is.infinite(x))
  }
  if (!is.list(r)) return(character(0))
  if (identical(r$converge, 1L) && !(isTRUE(is.finite(r$loglik)) && isTRUE(is.finite(r$sigma2)) && r$sigma2 >= 0))
    return("converged with a non-finite log-likelihood or sigma2")
  if (!warned && holds_nan(r)) return("a result holding NaN or Inf without a message")
  character(0)
}

# The good bases fitted in a shuffled order in one forked child: the names of those whose answer
# differs from `refs` (so depends on the fits before it), or "crash" when the child died.
fuzz_order_faults <- function(bases, refs, seed) {
  set.seed(seed)
  order <- sample(names(bases))
  job <- parallel::mcparallel(vapply(order, function(b) identical(fuzz_call(bases[[b]])$r, refs[[b]]), TRUE),
                              silent = TRUE)
  same <- parallel::mccollect(job)[[1]]
  if (!is.logical(same)) return("crash")
  order[!same]
}

# The outcome class of one variant: the call, then its good base, then the call again. The base
# must give the bits it gives in a clean process (`base_ref`) and the repeat the first answer.
# Classes: "refused" (an R error), "converged", "not converged" (a result with converge 0), each
# "..., with a warning" when one came; anything else names a fault.
fuzz_outcome <- function(o, base, base_ref) {
  first <- fuzz_call(o)
  bad <- fuzz_verdict(first$r, first$warned)
  if (length(bad)) return(bad)
  if (!identical(fuzz_call(base)$r, base_ref)) return("changes the next fit")
  if (!identical(fuzz_call(o)$r, first$r)) return("changes on repeat")
  r <- first$r
  cls <- if (inherits(r, "fuzz_error")) "refused" else if (identical(r$converge, 1L)) "converged" else "not converged"
  if (first$warned && cls != "refused") paste0(cls, ", with a warning") else cls
}

# The outcomes that are no fault; any other names one.
fuzz_sound <- c("refused", "converged", "not converged", "converged, with a warning", "not converged, with a warning")

fuzz_rss_mb <- function(pid) {
  f <- sprintf("/proc/%d/status", pid)
  line <- tryCatch(grep("^VmRSS:", readLines(f, warn = FALSE), value = TRUE), error = function(e) character(0))
  if (length(line) != 1) return(0)
  as.numeric(sub("^VmRSS:\\s+(\\d+) kB$", "\\1", line)) / 1024
}

# The results of the good bases, in this process: what each must still give after a malformed call.
fuzz_base_refs <- function(bases) lapply(bases, function(b) fuzz_call(b)$r)

# Runs the variants in forked children, `parallel` at a time, `batch` variants to a child, and
# returns the outcome class of each. A child past `timeout` seconds a variant is a hang, one whose
# resident size grows `memory_mb` beyond this process's is killed as outgrowing its bound, one
# that dies without an answer is a crash; a batch that ends so is run again one variant a child,
# so that the fault is pinned on its variant.
fuzz_run <- function(variants, bases, refs = fuzz_base_refs(bases), parallel = 2, batch = 10, timeout = 60,
                     memory_mb = 1024) {
  outcome <- character(length(variants))
  limit <- fuzz_rss_mb(Sys.getpid()) + memory_mb
  queue <- split(seq_along(variants), ceiling(seq_along(variants) / batch))
  running <- list()
  start <- function(idx) {
    job <- parallel::mcparallel(vapply(idx, function(i) {
      v <- variants[[i]]
      fuzz_outcome(v$objects, bases[[v$base]], refs[[v$base]])
    }, ""), silent = TRUE)
    list(job = job, idx = idx, since = Sys.time())
  }
  finish <- function(k, what) {
    idx <- running[[k]]$idx
    if (is.character(what) && length(what) == length(idx)) {
      outcome[idx] <<- what
    } else if (length(idx) > 1) {
      queue <<- c(queue, as.list(idx))
    } else {
      outcome[idx] <<- if (inherits(what, "try-error")) paste("an R error in the child:", as.character(what))
                       else if (is.character(what)) what else "crash"
    }
    running[[k]] <<- NULL
  }
  while (length(queue) > 0 || length(running) > 0) {
    while (length(running) < parallel && length(queue) > 0) {
      running[[length(running) + 1]] <- start(queue[[1]])
      queue <- queue[-1]
    }
    got <- parallel::mccollect(lapply(running, `[[`, "job"), wait = FALSE, timeout = 0.05)
    for (k in rev(seq_along(running))) {
      pid <- running[[k]]$job$pid
      if (!is.null(got) && as.character(pid) %in% names(got)) {
        finish(k, got[[as.character(pid)]])
      } else if (fuzz_rss_mb(pid) > limit) {
        tools::pskill(pid, tools::SIGKILL)
        parallel::mccollect(running[[k]]$job, wait = TRUE)
        finish(k, "memory beyond its bound")
      } else if (difftime(Sys.time(), running[[k]]$since, units = "secs") > timeout * length(running[[k]]$idx)) {
        tools::pskill(pid, tools::SIGKILL)
        parallel::mccollect(running[[k]]$job, wait = TRUE)
        finish(k, "hang")
      }
    }
  }
  outcome
}

# y ~ F with `n_levels` fixed levels, two records a level, a random Block term: a model whose
# dense fixed-effect requests (Kenward-Roger, prediction tables, the fixed-effect inverse) grow
# with the square of the levels.
lmx_many_levels_objects <- function(n_levels) {
  o <- lmx_objects()
  set.seed(2)
  df <- data.frame(y = rnorm(2 * n_levels), F = factor(rep(seq_len(n_levels), 2)),
                   Block = factor(rep(1:12, length.out = 2 * n_levels)), units = seq_len(2 * n_levels))
  for (a in setdiff(names(attributes(o$data)), c("names", "row.names", "class"))) attr(df, a) <- attr(o$data, a)
  mt <- attr(df, "model.terms")
  mt$fixed <- list(Terms.obj = lmx_terms(y ~ F), Vars = list(F = lmx_vars_entry("F", levels(df$F))))
  attr(df, "model.terms") <- mt
  o$data <- df
  o$resid$units[[1]]$size <- nrow(df)
  o$resid$units[[2]][c("levels", "uniq")] <- list(seq_len(nrow(df)), seq_len(nrow(df)))
  o
}

# Sites of unequal sizes, a residual variance each (one section per site over the record's number
# within its site), and a random factor across the sites: the layout real trials have.
fuzz_section_base <- function() {
  d <- lmx_site_data(c(A = 14, B = 21, C = 17), seed = 9)
  o <- lmx_model(d, y ~ x, ~ g, extra = 3L)
  o$resid <- lmx_site_sections(d, "site", function(rows, sec) list(lmx_section_dim("usite", length(rows))))
  o
}

# Malformations of the kinds a new user's objects showed, each aimed at one check the random
# mutations rarely reach: a base, what is done to it, and whether the call must be refused (an R
# error) or only end soundly.
fuzz_targeted <- function(bases) {
  opt <- function(...) { v <- list(...); function(o) { o$opts[names(v)] <- v; o } }
  trait_lvls <- function(lv) function(o) { attr(o$data, "model.terms")$fixed$Vars$trait$Lvls <- lv; o }
  rows <- function(idx) function(o) { o$data[] <- lapply(o$data, function(v) v[idx]); o }
  section <- function(k, f) function(o) { o$resid[[k]] <- f(o$resid[[k]]); o }
  time_dim <- function(f) function(o) { o$resid$units[[3]] <- f(o$resid$units[[3]]); o }
  n_sec <- nrow(bases$sections$data)
  refused <- list(
    sections = list(
      "a copied section" = function(o) { o$resid$copy <- o$resid[[1]]; o },
      "every section as large as the data" = function(o) {
        for (k in seq_along(o$resid)) o$resid[[k]][[1]]$size <- n_sec
        o
      },
      "a section's sizes short of its records" = section(2, function(s) { s[[1]]$size <- s[[1]]$size - 3L; s }),
      "a section's initial empty" = section(2, function(s) { s[[1]]$initial <- numeric(0); s }),
      "a section's initial NA" = section(3, function(s) { s[[1]]$initial[] <- NA; s }),
      "records out of site order" = rows(c(n_sec, 2:(n_sec - 1), 1)),
      "an unknown section dimension model with a parameter" = section(1, function(s) {
        s[[2]][c("model", "initial", "tgamma", "con")] <- list(c(usite = "foo"), c("usite!cor" = 0.1), "R", "U")
        s
      })),
    ar1 = list(
      "the AR1 initial NA" = time_dim(function(t) { t$initial <- NA; t }),
      "the AR1 initial empty" = time_dim(function(t) { t$initial <- numeric(0); t }),
      "an fa residual dimension" = time_dim(function(t) { t$model[] <- "fa"; t$call <- "fa(time, 1)"; t }),
      "an unknown residual model" = time_dim(function(t) { t$model[] <- "foo"; t })),
    main = list(
      "eqorder -1" = opt(eqorder = -1L),
      "eqorder 7" = opt(eqorder = 7L),
      "a one-level Block Lvls" = function(o) { attr(o$data, "model.terms")$random$Vars$Block$Lvls <- "1"; o },
      "the G initial NA" = function(o) { o$G$Block$variance$initial <- NA; o },
      "a copied residual" = function(o) { o$resid$copy <- o$resid$units; o },
      "a draw past the last equation" = opt(draw = c(1e6, 2e6), draw.seed = 7L),
      "an overflowing draw variance" = opt(draw = c(1, 10), draw.seed = 7L, draw.variance = 1e308)),
    known = list("a known matrix smaller than its factor" = function(o) {
      o$known$obj$K <- o$known$obj$K[1:10, 1:10]
      o
    }),
    traits = list("the trait levels y1 only" = trait_lvls("y1")),
    ordinal = list("no trait levels" = trait_lvls(character(0))),
    fa = list("fa levels two of the four environments" = function(o) {
      v <- attr(o$data, "model.terms")$random$Vars
      v[["fa(env, 1)"]]$Lvls <- c("E1", "E2", "Comp1")
      attr(o$data, "model.terms")$random$Vars <- v
      g <- o$G[[1]]
      g[["fa(env, 1)"]]$initial <- g[["fa(env, 1)"]]$initial[c(1, 2, 5, 6)]
      g[["fa(env, 1)"]][c("tgamma", "con")] <- list(c("V", "V", "L", "L"), c("P", "P", "U", "U"))
      g$variance$size <- 3 * g$variance$size / 5
      o$G[[1]] <- g
      o
    }),
    us2_pos = list("a group without its structure" = function(o) { o$G$grp$us <- NULL; o }))
  sound <- list(
    main = list("a draw reaching past the last equation" = opt(draw = c(10, 1e6), draw.seed = 7L)),
    sections = list(
      "nested sections of unequal sizes" = function(o) { attr(o$resid, "nested") <- 1L; o },
      "a far response with missing records" = function(o) {
        o$data$y <- o$data$y + 1e7
        o$data$y[c(1, 20, n_sec)] <- NA
        o
      },
      "a constant far response with missing records" = function(o) {
        o$data$y <- 1e7
        o$data$y[c(1, 20, n_sec)] <- NA
        o
      }),
    missing = list("a far response" = function(o) { o$data$y <- o$data$y + 1e7; o }))
  make <- function(cases, must) {
    out <- list()
    for (b in names(cases)) for (what in names(cases[[b]])) {
      out[[length(out) + 1]] <- list(objects = cases[[b]][[what]](bases[[b]]), base = b, label = paste0(b, ": ", what),
                                     must = must)
    }
    out
  }
  c(make(refused, "refused"), make(sound, ""))
}
