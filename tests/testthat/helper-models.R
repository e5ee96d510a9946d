# The six R objects of a Gaussian model written as a user would: a fixed formula and a one-sided
# random formula over a data frame, each random term a scaled identity, an iid residual over the
# records. Factors of the data become factors of the model, numeric columns covariates.
lmx_model <- function(df, fixed, random = NULL, ...) {
  n <- nrow(df)
  df$units <- seq_len(n)
  vars_of <- function(f) {
    v <- all.vars(f[[length(f)]])
    setNames(lapply(v, function(x)
      if (is.factor(df[[x]])) lmx_vars_entry(x, levels(df[[x]])) else lmx_vars_entry(x, x)), v)
  }
  response <- all.vars(fixed[[2]])
  rlabels <- if (is.null(random)) character(0) else attr(terms(random), "term.labels")
  attr(df, "model.terms") <- list(
    fixed = list(Terms.obj = lmx_terms(fixed), Vars = vars_of(fixed)),
    random = if (length(rlabels)) {
      list(Terms.obj = lmx_terms(random, str_group = rep("", length(rlabels))), Vars = vars_of(random))
    } else {
      list(Terms.obj = lmx_terms(~ 1), Vars = list())
    },
    sparse = list(Terms.obj = lmx_terms(~ 1), Vars = list()))
  template <- attributes(lmx_objects()$data)
  for (a in c("dpmv", "mvUnits", "points.env", "Weights.col", "Offset.col", "vcc", "vcm", "last", "family"))
    attr(df, a) <- template[[a]]
  attr(df, "traits") <- list(lhs = response, mvar.method = "ISUV", thrlevels = 0L)
  resid <- list(units = list(
    list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P"),
    list(facnam = "units", model = c(units = "id"), levels = seq_len(n), uniq = seq_len(n),
         call = "id(units)", initial = NA)))
  attr(resid, "conditioning.factor") <- ""
  # A covariate contributes one column to the term's levels.
  size <- function(label) {
    prod(vapply(strsplit(label, ":")[[1]], function(f) max(nlevels(df[[f]]), 1), numeric(1)))
  }
  G <- setNames(lapply(rlabels, function(label)
    list(variance = list(model = "idv", size = size(label), initial = setNames(0.1, label), tgamma = "G",
                         con = "P"))), rlabels)
  list(data = df, known = list(obj = list(), info = list(), mef = list()), resid = resid, G = G,
       pred = NULL, opts = lmx_options(...))
}

# The main-road model with a known relationship matrix K on Block: G = gamma * sigma2 * K (K given
# as its inverse when `inverse` is 1). `shift_y` adds Block effects to the response so that the
# variance is well inside the parameter space. K defaults to a fixed positive-definite 12 x 12.
lmx_known_objects <- function(K = NULL, inverse = 0L, initial = 0.1, groups = c(0L, 0L), shift_y = FALSE,
                              con = "P") {
  o <- lmx_objects(n = 60, seed = 7)
  if (shift_y) o$data$y <- o$data$y + 0.8 * rep(rnorm(12), each = 5)
  if (is.null(K)) {
    set.seed(3)
    L <- matrix(rnorm(144), 12, 12) / 4
    K <- crossprod(L) + diag(12) * 0.5
  }
  attr(o$data, "model.terms")$random$Vars$Block$FunGroup <- "vm"
  attr(o$data, "model.terms")$random$Vars$Block$Fun <- "vm"
  o$known <- list(obj = list(K = if (inverse == 1L) solve(K) else K),
                  info = list(Block = list(singG = "", inverse = inverse, sparse = 0L, kelmoro = 0L,
                                           logdet = NA_real_, geneticGroups = groups, Source = "K")),
                  mef = list())
  # The term's own variance is the known structure's scale; the group adds no parameter.
  o$G <- list(Block = list(variance = list(model = "vm", size = 12L, initial = NA),
                           Block = list(initial = c(Block = initial), tgamma = "G", con = con)))
  o
}

# The data of y ~ x with no random or sparse term, carrying the main-road objects' attributes:
# the frame of models whose structure lies in the residual section.
lmx_yx_data <- function(df) {
  attr(df, "model.terms") <- list(
    fixed = list(Terms.obj = lmx_terms(y ~ x), Vars = list(x = lmx_vars_entry("x", "x"))),
    random = list(Terms.obj = lmx_terms(~ 1), Vars = list()),
    sparse = list(Terms.obj = lmx_terms(~ 1), Vars = list()))
  template <- attributes(lmx_objects()$data)
  for (a in c("dpmv", "mvUnits", "points.env", "Weights.col", "Offset.col", "vcc", "vcm", "last", "family"))
    attr(df, a) <- template[[a]]
  attr(df, "traits") <- list(lhs = "y", mvar.method = "ISUV", thrlevels = 0L)
  df
}

# One residual section per level of `factor` (records sorted by it): its own variance
# "<factor>_<level>!R" over independent units.
lmx_residual_sections <- function(d, factor) {
  f <- d[[factor]]
  sections <- lapply(levels(f), function(l) {
    list(list(model = "idv", size = sum(f == l), initial = setNames(1, paste0(factor, "_", l, "!R")), tgamma = "V",
              con = "P"),
         list(facnam = "units", model = c(units = "id"), levels = seq_len(nrow(d)), uniq = which(f == l),
              call = "id(units)", initial = NA))
  })
  names(sections) <- paste0(factor, "_", levels(f))
  attr(sections, "conditioning.factor") <- factor
  sections
}

# Fixed effects of lmx_yx_data(df) and a residual of id(subject) x ar1(time) (integer codes from 1),
# the correlation started at `rho`.
lmx_ar1_objects <- function(df, rho, ...) {
  df$units <- seq_len(nrow(df))
  dim_entry <- function(f, model, extra = list()) {
    modifyList(list(facnam = f, model = setNames(model, f), levels = 1:max(df[[f]]), uniq = 1:max(df[[f]]),
                    call = paste0(model, "(", f, ")"), initial = NA), extra)
  }
  resid <- list(units = list(list(model = "idv", size = nrow(df), initial = c("units!R" = 1), tgamma = "V", con = "P"),
                             dim_entry("subject", "id"),
                             dim_entry("time", "ar1", list(initial = c("time!cor" = rho), tgamma = "R", con = "U"))))
  attr(resid, "conditioning.factor") <- ""
  list(data = lmx_yx_data(df), known = list(obj = list(), info = list(), mef = list()), resid = resid, G = list(),
       pred = NULL, opts = lmx_options(...))
}
