# The six R objects of a fit, built as the R front end would hand them to zl_main: the data frame
# whose attributes carry the model, the known structures, the residual list, the G list, the
# prediction specification and the options. `lmx_objects()` gives the main-road model
# y ~ Site + x, random ~ Block (scaled identity), iid residual over units, Gaussian identity.

lmx_vars_entry <- function(nm, lv, fun = "id", fungroup = "id", facnam = nm, call = nm, argv = nm, ...) {
  c(list(Fun = fun, Obj = nm, FunGroup = fungroup, FacNam = facnam, Call = call, Lvls = lv, Argv = argv),
    list(...))
}

lmx_terms <- function(formula, str_group = NULL) {
  tt <- terms(formula)
  if (!is.null(str_group)) attr(tt, "str.group") <- str_group
  tt
}

lmx_options <- function(...) {
  opts <- list(workspace = 16e6, pworkspace = 16e6, ai.loadings = 0L, ai.penalty = 0L,
    ai.sing = FALSE, aodev = FALSE, aom = FALSE, Cfixed = FALSE, debug = 0L, eqorder = 3L,
    extra = 0L, fail = "soft", fixgammas = FALSE, gammaPar = FALSE, glmminloop = 1L,
    denDF = -1L, ssType = 0L, kenadj = 0L, Ftest = character(0), knots = 50L, maxit = 30L,
    nsppoints = 21L, oscillate = 0L, pxem = 0L, rotate.fa = 0L, score = 0L, spline.scale = -1,
    spline.step = list(), step.size = 0.316, threads = 1L, tol = c(0, 0), trace = 0L,
    design = FALSE)
  extra <- list(...)
  opts[names(extra)] <- extra
  opts
}

lmx_objects <- function(n = 60, seed = 1, debug = 0L) {
  set.seed(seed)
  df <- data.frame(
    y = rnorm(n),
    Site = factor(rep(c("A", "B", "C"), each = n / 3)),
    x = rnorm(n),
    Block = factor(rep(seq_len(n / 5), each = 5)),
    units = seq_len(n))
  random_terms <- lmx_terms(~ Block, str_group = "")
  attr(df, "model.terms") <- list(
    fixed = list(Terms.obj = lmx_terms(y ~ Site + x),
                 Vars = list(Site = lmx_vars_entry("Site", levels(df$Site)),
                             x = lmx_vars_entry("x", "x"))),
    random = list(Terms.obj = random_terms,
                  Vars = list(Block = lmx_vars_entry("Block", levels(df$Block)))),
    sparse = list(Terms.obj = lmx_terms(~ 1), Vars = list()))
  attr(df, "dpmv") <- -1e37
  attr(df, "mvUnits") <- integer(0)
  pe <- new.env()
  pe$points <- 0
  pe$addrs <- list(character(0), character(0), integer(0), integer(0), integer(0))
  attr(df, "points.env") <- pe
  attr(df, "traits") <- list(lhs = "y", mvar.method = "ISUV", thrlevels = 0L)
  attr(df, "Weights.col") <- NA_integer_
  attr(df, "Offset.col") <- NA_integer_
  attr(df, "vcc") <- matrix(0, 1, 1, dimnames = list("kappa", NULL))
  attr(df, "vcm") <- matrix(0, 1, 1, dimnames = list("vcm", "vcm"))
  attr(df, "last") <- list()
  attr(df, "family") <- list(list(id = c(gaussian = 1L), link = c(identity = 1L),
                                  dispersion = NA_real_, phi = NA_real_, total = NULL))

  resid <- list(units = list(
    list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P"),
    list(facnam = "units", model = c(units = "id"), levels = seq_len(n), uniq = seq_len(n),
         call = "id(units)", initial = NA)))
  attr(resid, "conditioning.factor") <- ""

  G <- list(Block = list(variance = list(model = "idv", size = nlevels(df$Block),
                                         initial = c(Block = 0.1), tgamma = "G", con = "P")))

  list(data = df, known = list(obj = list(), info = list(), mef = list()), resid = resid, G = G,
       pred = NULL, opts = lmx_options(debug = debug))
}

lmx_main <- function(o) {
  .Call("zl_main", o$data, o$known, o$resid, o$G, o$pred, o$opts, PACKAGE = "lumexa")
}

# A fit whose warnings are kept in its attribute "warnings" instead of being raised.
lmx_main_noted <- function(o) {
  msgs <- character(0)
  fit <- withCallingHandlers(lmx_main(o), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  attr(fit, "warnings") <- msgs
  fit
}

# The same as list(fit, msgs), the fit without the attribute.
lmx_fit_warnings <- function(o) {
  fit <- lmx_main_noted(o)
  list(fit = structure(fit, warnings = NULL), msgs = attr(fit, "warnings"))
}

# The R error text of an expression, NA when it gives none.
lmx_error <- function(expr) tryCatch({ expr; NA_character_ }, error = function(e) conditionMessage(e))

# Replaces one model-terms element of a data frame.
lmx_set_terms <- function(df, which, value) {
  mt <- attr(df, "model.terms")
  mt[[which]] <- value
  attr(df, "model.terms") <- mt
  df
}
