# Demonstration: a REML fit of a linear mixed model through the engine.
library(lumexa)
cat("lumexa engine:", lumexa_core_info(), "\n")

# A main-road model as the six R objects of a fit: nlme's Oats data, yield ~ Variety + nitro,
# random Block (scaled identity), iid residual, Gaussian identity link.
oats <- read.table(header = TRUE, text = "
Block Variety nitro yield
I Victory 0 111
I Victory 0.2 130
I Victory 0.4 157
I Victory 0.6 174
I Golden_Rain 0 117
I Golden_Rain 0.2 114
I Golden_Rain 0.4 161
I Golden_Rain 0.6 141
I Marvellous 0 105
I Marvellous 0.2 140
I Marvellous 0.4 118
I Marvellous 0.6 156
II Victory 0 61
II Victory 0.2 91
II Victory 0.4 97
II Victory 0.6 100
II Golden_Rain 0 70
II Golden_Rain 0.2 108
II Golden_Rain 0.4 126
II Golden_Rain 0.6 149
II Marvellous 0 96
II Marvellous 0.2 124
II Marvellous 0.4 121
II Marvellous 0.6 144
III Victory 0 68
III Victory 0.2 64
III Victory 0.4 112
III Victory 0.6 86
III Golden_Rain 0 60
III Golden_Rain 0.2 102
III Golden_Rain 0.4 89
III Golden_Rain 0.6 96
III Marvellous 0 89
III Marvellous 0.2 129
III Marvellous 0.4 132
III Marvellous 0.6 124
IV Victory 0 74
IV Victory 0.2 89
IV Victory 0.4 81
IV Victory 0.6 122
IV Golden_Rain 0 64
IV Golden_Rain 0.2 103
IV Golden_Rain 0.4 132
IV Golden_Rain 0.6 133
IV Marvellous 0 70
IV Marvellous 0.2 89
IV Marvellous 0.4 104
IV Marvellous 0.6 117
V Victory 0 62
V Victory 0.2 90
V Victory 0.4 100
V Victory 0.6 116
V Golden_Rain 0 80
V Golden_Rain 0.2 82
V Golden_Rain 0.4 94
V Golden_Rain 0.6 126
V Marvellous 0 63
V Marvellous 0.2 70
V Marvellous 0.4 109
V Marvellous 0.6 99
VI Victory 0 53
VI Victory 0.2 74
VI Victory 0.4 118
VI Victory 0.6 113
VI Golden_Rain 0 89
VI Golden_Rain 0.2 82
VI Golden_Rain 0.4 86
VI Golden_Rain 0.6 104
VI Marvellous 0 97
VI Marvellous 0.2 99
VI Marvellous 0.4 119
VI Marvellous 0.6 121
")
n <- nrow(oats)
df <- data.frame(yield = as.numeric(oats$yield), Variety = factor(oats$Variety), nitro = oats$nitro,
                 Block = factor(oats$Block), units = seq_len(n))

vars_entry <- function(nm, lv)
  list(Fun = "id", Obj = nm, FunGroup = "id", FacNam = nm, Call = nm, Lvls = lv, Argv = nm)
random_terms <- terms(~ Block)
attr(random_terms, "str.group") <- ""
attr(df, "model.terms") <- list(
  fixed = list(Terms.obj = terms(yield ~ Variety + nitro),
               Vars = list(Variety = vars_entry("Variety", levels(df$Variety)),
                           nitro = vars_entry("nitro", "nitro"))),
  random = list(Terms.obj = random_terms, Vars = list(Block = vars_entry("Block", levels(df$Block)))),
  sparse = list(Terms.obj = terms(~ 1), Vars = list()))
attr(df, "dpmv") <- -1e37
attr(df, "mvUnits") <- integer(0)
points <- new.env()
points$points <- 0
points$addrs <- list(character(0), character(0), integer(0), integer(0), integer(0))
attr(df, "points.env") <- points
attr(df, "traits") <- list(lhs = "yield", mvar.method = "ISUV", thrlevels = 0L)
attr(df, "Weights.col") <- NA_integer_
attr(df, "Offset.col") <- NA_integer_
attr(df, "vcc") <- matrix(0, 1, 1, dimnames = list("kappa", NULL))
attr(df, "vcm") <- matrix(0, 1, 1, dimnames = list("vcm", "vcm"))
attr(df, "last") <- list()
attr(df, "family") <- list(list(id = c(gaussian = 1L), link = c(identity = 1L),
                                dispersion = NA_real_, phi = NA_real_, total = NULL))

known <- list(obj = list(), info = list(), mef = list())
residual <- list(units = list(
  list(model = "idv", size = n, initial = c("units!R" = 1), tgamma = "V", con = "P"),
  list(facnam = "units", model = c(units = "id"), levels = seq_len(n), uniq = seq_len(n),
       call = "id(units)", initial = NA)))
attr(residual, "conditioning.factor") <- ""
random <- list(Block = list(variance = list(model = "idv", size = nlevels(df$Block),
                                            initial = c(Block = 0.1), tgamma = "G", con = "P")))
options <- list(workspace = 16e6, pworkspace = 16e6, ai.loadings = 0L, ai.penalty = 0L,
  ai.sing = FALSE, aodev = FALSE, aom = FALSE, Cfixed = FALSE, debug = 0L, eqorder = 3L,
  extra = 3L, fail = "soft", fixgammas = FALSE, gammaPar = FALSE, glmminloop = 1L,
  denDF = -1L, ssType = 0L, kenadj = 0L, Ftest = character(0), knots = 50L, maxit = 30L,
  nsppoints = 21L, oscillate = 0L, pxem = 0L, rotate.fa = 0L, score = 0L, spline.scale = -1,
  spline.step = list(), step.size = 0.316, threads = 1L, tol = c(0, 0), trace = 1L,
  design = FALSE)

# Predictions of the varieties at the mean nitrogen level, with their standard errors of
# differences; the random Block effects are left out.
prediction <- list(classify = "Variety", vcov = 0L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)

cat("\nFitting yield ~ Variety + nitro, random Block, to the Oats data (", n, " plots)\n", sep = "")
fit <- tryCatch(.Call("zl_main", df, known, residual, random, prediction, options, PACKAGE = "lumexa"),
                error = function(e) e)
if (inherits(fit, "error")) {
  cat("The engine answered:\n", conditionMessage(fit), "\n", sep = "")
} else {
  cat("REML log-likelihood:", fit$loglik - fit$nedf / 2 * log(2 * pi),
      "(", fit$loglik, "without the constant )\n")
  cat("Residual variance:", fit$sigma2, "\n")
  cat("Block variance:", fit$vparameters[["Block"]] * fit$sigma2, "\n")
  cat("Variance parameters (ratios to the residual variance):\n")
  print(fit$vparameters)
  cat("Wald F tests (incremental):\n")
  print(fit$aov[, c("df", "Finc")])
  cat("Fixed effects:\n")
  print(fit$coefficients$fixed)
  cat("Block effects (BLUPs):\n")
  print(fit$coefficients$random)
  if (!is.null(fit$predictions)) {
    cat("Predicted yields of the varieties:\n")
    print(as.data.frame(fit$predictions$pvals), row.names = FALSE)
    cat("Average SED (min, mean, max):", fit$predictions$avsed, "\n")
    cat(attr(fit$predictions$pvals, "heading"))
  }
}

# The split-plot analysis: varieties on main plots within blocks, nitrogen on the subplots. The
# random part ~ Block + Block:Variety nests the main plots within blocks (nlme: ~ 1 | Block/Variety).
random_terms <- terms(~ Block + Block:Variety)
attr(random_terms, "str.group") <- c("", "")
mt <- attr(df, "model.terms")
mt$random <- list(Terms.obj = random_terms,
                  Vars = list(Block = vars_entry("Block", levels(df$Block)),
                              Variety = vars_entry("Variety", levels(df$Variety))))
attr(df, "model.terms") <- mt
random$`Block:Variety` <- list(variance = list(model = "idv", size = nlevels(df$Block) * nlevels(df$Variety),
                                               initial = c("Block:Variety" = 0.1), tgamma = "G", con = "P"))
options$trace <- 0L
cat("\nSplit plot: yield ~ Variety + nitro, random Block + Block:Variety\n")
fit <- tryCatch(.Call("zl_main", df, known, residual, random, NULL, options, PACKAGE = "lumexa"),
                error = function(e) e)
if (inherits(fit, "error")) {
  cat("The engine answered:\n", conditionMessage(fit), "\n", sep = "")
} else {
  cat("REML log-likelihood:", fit$loglik - fit$nedf / 2 * log(2 * pi), "\n")
  cat("Variance components:\n")
  print(c(fit$vparameters[c("Block", "Block:Variety")], units = 1) * fit$sigma2)
  cat("Wald F tests (incremental):\n")
  print(fit$aov[, c("df", "Finc")])
}
