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
  size <- function(label) prod(vapply(strsplit(label, ":")[[1]], function(f) nlevels(df[[f]]), numeric(1)))
  G <- setNames(lapply(rlabels, function(label)
    list(variance = list(model = "idv", size = size(label), initial = setNames(0.1, label), tgamma = "G",
                         con = "P"))), rlabels)
  list(data = df, known = list(obj = list(), info = list(), mef = list()), resid = resid, G = G,
       pred = NULL, opts = lmx_options(...))
}
