# Model shapes a user writes, each fitted on data whose unbalance, aliasing or scale could trip the
# equations, against lme4's REML fit of the same model: random slopes (correlated, independent, a
# slope alone), three-level and crossed-with-nested terms, random interactions of fixed factors
# with empty cells, aliased fixed effects, weights and a response far from zero.

# bobyqa with a tight final radius; its complaint that a last trust-region step failed is muffled,
# since the comparison itself shows whether lme4 reached the optimum.
shape_lme4 <- function(formula, d, weights = NULL) {
  d$.w <- if (is.null(weights)) rep(1, nrow(d)) else d[[weights]]
  suppressWarnings(suppressMessages(
    lme4::lmer(formula, data = d, REML = TRUE, weights = .w,
               control = lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12),
                                           check.conv.singular = "ignore"))))
}

# lme4's level "a:b" of the group "A:B" in our names, "A_a:B_b".
shape_names <- function(group, levels) {
  f <- strsplit(group, ":")[[1]]
  vapply(strsplit(levels, ":"), function(l) paste0(f, "_", l, collapse = ":"), "")
}

# lme4's components, keyed "group|var1|var2" (var2 "" for a variance); a group that lme4 splits
# into independent terms (g, g.1, ...) is keyed by its own name.
lme4_components <- function(m) {
  vc <- as.data.frame(lme4::VarCorr(m))
  vc <- vc[vc$grp != "Residual", ]
  var2 <- ifelse(is.na(vc$var2), "", vc$var2)
  setNames(vc$vcov, paste(sub("\\.[0-9]+$", "", vc$grp), vc$var1, var2, sep = "|"))
}

# Our BLUPs in lme4's layout: the intercept of group g at level l is "g_l", its slope on x "g_l:x".
our_blups <- function(fit, m) {
  u <- fit$coefficients$random[, "effect"]
  re <- lme4::ranef(m)
  out <- list()
  for (g in names(re)) {
    grp <- sub("\\.[0-9]+$", "", g)
    nm <- shape_names(grp, rownames(re[[g]]))
    for (v in colnames(re[[g]])) {
      key <- paste(grp, v, sep = "|")
      ours <- if (v == "(Intercept)") nm else paste0(nm, ":", v)
      out[[key]] <- cbind(ours = unname(u[ours]), lme4 = re[[g]][[v]])
    }
  }
  out
}

# The keys of lme4_components for scaled-identity terms: "g|(Intercept)|" for a factor term g,
# "g|x|" for a slope g:x on the covariate x.
term_keys <- function(labels, d) {
  setNames(vapply(labels, function(t) {
    f <- strsplit(t, ":")[[1]]
    last <- f[length(f)]
    if (length(f) > 1 && !is.factor(d[[last]])) paste(paste(f[-length(f)], collapse = ":"), last, "", sep = "|")
    else paste(t, "(Intercept)", "", sep = "|")
  }, ""), labels)
}

# The fit of one case, its warnings kept: `random` a one-sided formula of scaled-identity terms, or
# `group` the labels, structure components and other (scaled-identity) terms of one str() group.
shape_fit <- function(cs) {
  d <- cs$data
  args <- list(extra = 5L, maxit = 60L, workspace = 8e6, pworkspace = 8e6)
  o <- if (is.null(cs$group)) {
    do.call(lmx_model, c(list(d, cs$fixed, cs$random), args))
  } else {
    do.call(lmx_group_model, c(list(d, cs$fixed, cs$group$labels, cs$group$components(d), other = cs$group$other %||% character(0)),
                               args))
  }
  if (!is.null(cs$weights)) attr(o$data, "Weights.col") <- setNames(which(names(o$data) == cs$weights), cs$weights)
  fit <- lmx_main_noted(o)
  fit
}

expect_shape <- function(cs) {
  skip_if_not_installed("lme4")
  fit <- shape_fit(cs)
  # Records of weight 0 take no part: lme4 fits the others (it cannot take a zero weight).
  kept <- if (is.null(cs$weights)) rep(TRUE, nrow(cs$data)) else cs$data[[cs$weights]] > 0
  m <- shape_lme4(cs$lme4, cs$data[kept, ], cs$weights)
  info <- cs$name
  expect_identical(fit$converge, 1L, info = info)
  expect_identical(attr(fit, "warnings"), character(0), info = info)
  expect_identical(fit$nedf, sum(kept) - ncol(lme4::getME(m, "X")), info = info)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = 1e-6,
               scale = 1, info = info)
  expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5, info = info)
  theirs <- lme4_components(m)
  # `vc` maps our parameters to lme4's keys where the terms are not all scaled identities.
  vc <- cs$vc %||% term_keys(attr(terms(cs$random), "term.labels"), cs$data)
  expect_setequal(unname(vc), names(theirs))
  expect_equal(unname(fit$vparameters[names(vc)]) * fit$sigma2, unname(theirs[vc]), tolerance = 1e-5, info = info)
  # Fitted values carry every estimable fixed effect; with the BLUPs, every estimable function.
  expect_equal(fit$linear.predictors[kept], unname(fitted(m)), tolerance = 1e-5, info = info)
  for (b in names(blups <- our_blups(fit, m)))
    expect_equal(blups[[b]][, "ours"], blups[[b]][, "lme4"], tolerance = 1e-5, info = paste(info, b))
  invisible(fit)
}

# ---- data ------------------------------------------------------------------------------------

# 30 groups of 1 to 25 records, a covariate varying within groups, correlated intercepts and slopes.
slope_data <- function(seed = 3) {
  set.seed(seed)
  sizes <- c(1, 1, 2, sample(2:25, 27, replace = TRUE))
  g <- factor(rep(sprintf("g%02d", seq_along(sizes)), sizes))
  x <- round(runif(length(g), 0, 10), 1)
  L <- t(chol(matrix(c(4, 0.8, 0.8, 0.5), 2)))
  u <- L %*% matrix(rnorm(2 * length(sizes)), 2)
  y <- 20 + 1.5 * x + u[1, g] + u[2, g] * x + rnorm(length(g))
  data.frame(y = y, x = x, g = g)
}

# Three levels a / b / c, with b and c numbered within their parent so that only the interactions
# name a unit; 1 to 4 records per c and single-record units at every level.
nested_data <- function(seed = 8) {
  set.seed(seed)
  rows <- list()
  for (a in 1:7) {
    nb <- if (a == 1) 1 else sample(1:4, 1)
    for (b in seq_len(nb)) {
      nc <- if (a == 1) 1 else sample(1:3, 1)
      for (cc in seq_len(nc)) {
        nr <- if (a == 1) 1 else sample(1:4, 1)
        rows[[length(rows) + 1]] <- data.frame(a = a, b = b, c = cc, r = seq_len(nr))
      }
    }
  }
  d <- do.call(rbind, rows)
  ua <- rnorm(7, sd = 2)
  ub <- rnorm(100)
  uc <- rnorm(1000, sd = 0.7)
  ib <- as.integer(interaction(d$a, d$b, drop = TRUE))
  ic <- as.integer(interaction(d$a, d$b, d$c, drop = TRUE))
  d$x <- rnorm(nrow(d))
  d$y <- 3 + 0.5 * d$x + ua[d$a] + ub[ib] + uc[ic] + rnorm(nrow(d), sd = 0.5)
  d$a <- factor(d$a)
  d$b <- factor(d$b)
  d$c <- factor(d$c)
  # Records in no order: the units of a level are not neighbours.
  d <- d[sample(nrow(d)), c("y", "x", "a", "b", "c")]
  rownames(d) <- NULL
  d
}

# Eight sites with three blocks each, crossed with four years; unbalanced, some site-years empty.
site_year_data <- function(seed = 4) {
  set.seed(seed)
  d <- expand.grid(rep = 1:2, block = 1:3, year = 1:4, site = 1:8)
  d <- d[sample(nrow(d), 120), ]
  d <- d[!(d$site == 2 & d$year %in% 1:3), ]
  us <- rnorm(8, sd = 1.5); ub <- rnorm(24); uy <- rnorm(4, sd = 2)
  d$y <- 10 + us[d$site] + ub[(d$site - 1) * 3 + d$block] + uy[d$year] + rnorm(nrow(d))
  d$site <- factor(d$site); d$block <- factor(d$block); d$year <- factor(d$year)
  d <- d[order(d$site, d$block, d$year), c("y", "site", "block", "year")]
  rownames(d) <- NULL
  d
}

# Two fixed factors (4 x 5) whose cells hold 0 to 4 records, with a random cell effect.
cells_data <- function(seed = 12) {
  set.seed(seed)
  d <- expand.grid(r = 1:4, B = 1:5, A = 1:4)
  keep <- unlist(lapply(split(seq_len(nrow(d)), paste(d$A, d$B)), function(i) i[seq_len(sample(0:4, 1))]))
  d <- d[sort(keep), ]
  uc <- matrix(rnorm(20, sd = 1.2), 4)
  d$y <- c(1, 2, 4, 3)[d$A] + c(0, 1, -1, 2, 0.5)[d$B] + uc[cbind(d$A, d$B)] + rnorm(nrow(d), sd = 0.8)
  d$G <- factor(sample(1:6, nrow(d), replace = TRUE))
  d$y <- d$y + rnorm(6)[d$G]
  d$A <- factor(d$A); d$B <- factor(d$B)
  d$x <- rnorm(nrow(d))
  # A covariate constant within the levels of A: in the span of A's columns.
  d$xa <- c(0.3, 1.7, -2, 5)[d$A]
  d$H <- factor(rep("only", nrow(d)))
  d$x5 <- 5
  d$x2 <- 2 * d$x
  d[c("y", "A", "B", "G", "x", "xa", "H", "x5", "x2")]
}

# Levels that no record holds, as a subset of a larger data set leaves them.
with_unused_levels <- function(d) {
  d$A <- factor(as.character(d$A), levels = c(levels(d$A), "9"))
  d$G <- factor(as.character(d$G), levels = c("0", levels(d$G), "7"))
  d
}

# Subjects of 1 to 6 records, each within one of three fixed treatments.
split_plot_data <- function() {
  set.seed(3)
  d <- data.frame(g = factor(rep(1:12, c(3, 5, 1, 4, 6, 2, 3, 3, 5, 1, 2, 4))))
  d$trt <- factor(c("a", "b", "c")[(as.integer(d$g) - 1) %% 3 + 1])
  d$y <- rnorm(12)[d$g] + c(0, 1, 2)[d$trt] + rnorm(nrow(d))
  d
}

# 40 groups of 1 to 200 records; the response of the given mean and spread.
unbalanced_data <- function(seed = 5, mean = 0, scale = 1) {
  set.seed(seed)
  sizes <- c(1, 1, 1, 200, 150, sample(1:200, 35, replace = TRUE))
  g <- factor(rep(seq_along(sizes), sizes))
  x <- rnorm(length(g))
  y <- mean + scale * (2 + 0.3 * x + rnorm(length(sizes), sd = 0.6)[g] + rnorm(length(g)))
  w <- round(runif(length(g), 0.2, 3), 2)
  data.frame(y = y, x = x, g = g, w = w)
}

# A day number of the 2020s as a covariate with a small effect.
dated <- function(d) {
  set.seed(6)
  d$day <- 19000 + round(runif(nrow(d), 0, 30))
  d$y <- d$y + 0.01 * (d$day - 19000)
  d
}

# 15 groups of 6 whose group variance estimate is 0.3% of the residual variance.
near_boundary_data <- function() {
  set.seed(12)
  g <- factor(rep(1:15, each = 6))
  x <- rnorm(90)
  data.frame(y = 1 + x + rnorm(15, sd = 0.12)[g] + rnorm(90), x = x, g = g)
}

shape_cases <- function() {
  sl <- slope_data()
  set.seed(99)
  sl3 <- transform(sl, z = rnorm(nrow(sl)))
  sl3$y <- sl3$y + rnorm(30, sd = 0.7)[sl3$g] * sl3$z
  sl3 <- sl3[sample(nrow(sl3)), ]
  us3 <- function(d) list(lmx_us_component(diag(3) * 0.1), lmx_id_component(d, "g"))
  us2 <- function(d) list(lmx_us_component(diag(2) * 0.1), lmx_id_component(d, "g"))
  dg2 <- function(d) list(list(fun = "diag", order = 2, name = "diag", call = "diag(2)",
                               initial = c("diag!1" = 0.1, "diag!2" = 0.1), tgamma = c("G", "G"), con = c("P", "P")),
                          lmx_id_component(d, "g"))
  us_vc <- c("us!1:1" = "g|(Intercept)|", "us!2:1" = "g|(Intercept)|x", "us!2:2" = "g|x|")
  nd <- nested_data()
  sy <- site_year_data()
  cd <- cells_data()
  ub <- unbalanced_data()
  list(
    list(name = "correlated intercept and slope", data = sl, fixed = y ~ x,
         group = list(labels = c("g", "g:x"), components = us2), vc = us_vc, lme4 = y ~ x + (1 + x | g)),
    list(name = "independent intercept and slope", data = sl, fixed = y ~ x,
         group = list(labels = c("g", "g:x"), components = dg2),
         vc = c("diag!1" = "g|(Intercept)|", "diag!2" = "g|x|"), lme4 = y ~ x + (1 + x || g)),
    list(name = "a slope alone", data = sl, fixed = y ~ x, random = ~ g:x, lme4 = y ~ x + (0 + x | g)),
    list(name = "weighted correlated intercept and slope", data = transform(sl, w = rep(c(0.5, 1, 2), length.out = nrow(sl))),
         fixed = y ~ x, group = list(labels = c("g", "g:x"), components = us2), vc = us_vc, weights = "w",
         lme4 = y ~ x + (1 + x | g)),
    list(name = "three correlated terms per group, records in no order", data = sl3, fixed = y ~ x + z,
         group = list(labels = c("g", "g:x", "g:z"), components = us3),
         vc = c("us!1:1" = "g|(Intercept)|", "us!2:1" = "g|(Intercept)|x", "us!2:2" = "g|x|", "us!3:1" = "g|(Intercept)|z",
                "us!3:2" = "g|x|z", "us!3:3" = "g|z|"),
         lme4 = y ~ x + z + (1 + x + z | g)),
    list(name = "correlated intercept and slope beside an independent slope", data = sl3, fixed = y ~ x,
         group = list(labels = c("g", "g:x"), components = us2, other = "g:z"), vc = c(us_vc, "g:z" = "g|z|"),
         lme4 = y ~ x + (1 + x | g) + (0 + z | g)),
    list(name = "three-level nesting", data = nd, fixed = y ~ x, random = ~ a + a:b + a:b:c,
         lme4 = y ~ x + (1 | a) + (1 | a:b) + (1 | a:b:c)),
    list(name = "nested terms led by the inner factor, without the outer one", data = nd, fixed = y ~ x,
         random = ~ b:a + b:a:c, lme4 = y ~ x + (1 | b:a) + (1 | b:a:c)),
    list(name = "crossed and nested", data = sy, fixed = y ~ 1, random = ~ site + site:block + year,
         lme4 = y ~ 1 + (1 | site) + (1 | site:block) + (1 | year)),
    list(name = "crossed and nested with a random site-year interaction", data = sy, fixed = y ~ 1,
         random = ~ site + year + site:year + site:block,
         lme4 = y ~ 1 + (1 | site) + (1 | year) + (1 | site:year) + (1 | site:block)),
    list(name = "random interaction of fixed factors with empty cells", data = cd, fixed = y ~ A + B, random = ~ A:B,
         lme4 = y ~ A + B + (1 | A:B)),
    list(name = "fixed interaction with empty cells", data = cd, fixed = y ~ A * B + x, random = ~ G,
         lme4 = y ~ A * B + x + (1 | G)),
    list(name = "covariate in the span of a factor", data = cd, fixed = y ~ A + xa + x, random = ~ G,
         lme4 = y ~ A + xa + x + (1 | G)),
    list(name = "factor with one level", data = cd, fixed = y ~ H + x, random = ~ G, lme4 = y ~ x + (1 | G)),
    list(name = "constant covariate and two collinear covariates", data = cd, fixed = y ~ x5 + x + x2, random = ~ G,
         lme4 = y ~ x5 + x + x2 + (1 | G)),
    list(name = "levels that no record holds", data = with_unused_levels(cd), fixed = y ~ A + x, random = ~ G,
         lme4 = y ~ A + x + (1 | G)),
    list(name = "no intercept", data = cd, fixed = y ~ 0 + A + x, random = ~ G, lme4 = y ~ 0 + A + x + (1 | G)),
    list(name = "random factor and its interaction with a fixed factor", data = cd, fixed = y ~ A, random = ~ G + G:A,
         lme4 = y ~ A + (1 | G) + (1 | G:A)),
    list(name = "subjects within fixed treatments", data = split_plot_data(), fixed = y ~ trt, random = ~ g,
         lme4 = y ~ trt + (1 | g)),
    list(name = "groups of 1 to 200 records", data = ub, fixed = y ~ x, random = ~ g, lme4 = y ~ x + (1 | g)),
    list(name = "groups of 1 to 200 records, weighted", data = ub, fixed = y ~ x, random = ~ g, weights = "w",
         lme4 = y ~ x + (1 | g)),
    list(name = "a covariate of dates, far from zero", data = dated(ub), fixed = y ~ day, random = ~ g,
         lme4 = y ~ day + (1 | g)),
    list(name = "zero weights", data = transform(cd, w = rep(c(1, 2, 0.5, 0), length.out = nrow(cd))), fixed = y ~ A + x,
         random = ~ G, weights = "w", lme4 = y ~ A + x + (1 | G)),
    list(name = "a variance component near its boundary", data = near_boundary_data(), fixed = y ~ x, random = ~ g,
         lme4 = y ~ x + (1 | g))
  )
}

test_that("model shapes users write fit as lme4 does", {
  for (cs in shape_cases()) expect_shape(cs)
})

test_that("a random factor that cannot be told apart from the intercept or the residual", {
  d <- cells_data()
  d$one <- factor(rep("k", nrow(d)))
  d$rec <- factor(seq_len(nrow(d)))
  # One level: the term is the intercept again, and the likelihood that of the linear model.
  fit <- shape_fit(list(data = d, fixed = y ~ x, random = ~ one))
  lmfit <- lm(y ~ x, data = d)
  expect_identical(fit$converge, 1L)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(lmfit, REML = TRUE)), tolerance = 1e-8)
  expect_equal(fit$linear.predictors, unname(fitted(lmfit)), tolerance = 1e-6)
  # One record per level: the term and the residual share one variance, which the AI matrix shows.
  for (random in list(~ rec, ~ G + rec))
    expect_match(lmx_error(shape_fit(list(data = d, fixed = y ~ x, random = random))),
                 "1 singularities in the Average Information matrix", fixed = TRUE)
})

# A residual variance per level of A: one residual section per level, its records one run of the
# data, which must be sorted by A.
sectioned_objects <- function(d, fixed, random) {
  o <- lmx_model(d, fixed, random, extra = 5L, maxit = 60L)
  sections <- lapply(levels(d$A), function(l) {
    list(list(model = "idv", size = sum(d$A == l), initial = setNames(1, paste0("A_", l, "!R")), tgamma = "V", con = "P"),
         list(facnam = "units", model = c(units = "id"), levels = seq_len(nrow(d)), uniq = which(d$A == l),
              call = "id(units)", initial = NA))
  })
  names(sections) <- paste0("A_", levels(d$A))
  attr(sections, "conditioning.factor") <- "A"
  o$resid <- sections
  o
}

test_that("a residual variance per level of a factor equals nlme's varIdent, and unsorted records are refused", {
  skip_if_not_installed("nlme")
  set.seed(21)
  d <- data.frame(g = factor(rep(1:20, each = 6)), A = factor(rep(c("a", "b", "c"), length.out = 120)), x = rnorm(120))
  d$y <- 1 + 0.5 * d$x + rnorm(20)[d$g] + rnorm(120) * c(0.5, 1, 2)[d$A]
  d <- d[order(d$A), ]
  fit <- lmx_main(sectioned_objects(d, y ~ x, ~ g))
  m <- nlme::lme(y ~ x, random = ~ 1 | g, weights = nlme::varIdent(form = ~ 1 | A), data = d, method = "REML",
                 control = nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12, msMaxIter = 500, maxIter = 500))
  expect_identical(fit$converge, 1L)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1)
  # With several sections the parameters are the variances themselves.
  ratio <- coef(m$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
  expect_equal(unname(fit$vparameters[paste0("A_", names(ratio), "!R")]), unname(m$sigma^2 * ratio^2), tolerance = 1e-5)
  expect_equal(fit$vparameters[["g"]], as.numeric(nlme::VarCorr(m)[1, 1]), tolerance = 1e-5)
  expect_equal(fit$linear.predictors, as.numeric(fitted(m)), tolerance = 1e-5)

  # The sections follow the record order: with the first and last records swapped, section A_a
  # would take a level-c record and A_c a level-a one.
  moved <- d[c(nrow(d), 2:(nrow(d) - 1), 1), ]
  expect_identical(lmx_error(lmx_main(sectioned_objects(moved, y ~ x, ~ g))),
                   "Level code 3 of the conditioning factor A has records in residual sections A_a and A_c; sort the records by A\n")
})

test_that("records not in the order of a correlated residual's cells are refused, not fitted to other cells", {
  # An AR1 residual over times within subjects: the records take the cells subject by subject.
  set.seed(21)
  d <- data.frame(subject = rep(1:8, each = 6), time = rep(1:6, 8), x = rnorm(48))
  d$y <- 1 + 0.5 * d$x + unlist(lapply(1:8, function(s) as.numeric(arima.sim(list(ar = 0.6), 6))))
  ar1_objects <- function(df) lmx_ar1_objects(df, 0.1, extra = 5L)
  fit <- lmx_main(ar1_objects(d))
  expect_identical(fit$converge, 1L)
  expect_gt(fit$vparameters[["time!cor"]], 0.5)
  # Time by time instead of subject by subject: the second record is subject 2's first time.
  expect_identical(lmx_error(lmx_main(ar1_objects(d[order(d$time, d$subject), ]))),
                   paste("The records of residual section units are not in the order of its cells: record 2 holds",
                         "cell 7; sort the records by subject, time, the last varying fastest\n"))
})

test_that("a response far from zero against its spread fits as lme4 does", {
  # y'Py is the response's sum of squares less what the equations absorb; the fit takes the mean
  # off the response first, so a mean 10^4 to 10^6 times the spread keeps its digits, silently.
  for (mean in c(100, 1e4, 1e6))
    expect_shape(list(name = paste("response mean", mean), data = unbalanced_data(mean = mean), fixed = y ~ x,
                      random = ~ g, lme4 = y ~ x + (1 | g)))
})

# The profiled REML log-likelihood of y ~ x with random factors f1 and f2 at variance ratios gam,
# from a simplicial sparse Cholesky factor of the mixed-model equations (no BLAS, so cheap to
# evaluate many times); y'Py from the residuals and the penalised effects.
crossed_reml <- function(d, gam) {
  W <- cbind(1, d$x, Matrix::t(Matrix::fac2sparse(d$f1)), Matrix::t(Matrix::fac2sparse(d$f2)))
  q <- c(0, 0, rep(1 / gam[1], nlevels(d$f1)), rep(1 / gam[2], nlevels(d$f2)))
  L <- Matrix::Cholesky(Matrix::forceSymmetric(Matrix::crossprod(W)) + Matrix::Diagonal(x = q), super = FALSE)
  s <- as.numeric(Matrix::solve(L, as.numeric(Matrix::crossprod(W, d$y))))
  e <- d$y - as.numeric(W %*% s)
  nu <- nrow(d) - 2
  ypy <- sum(e^2) + sum(q * s^2)
  -0.5 * (nu * log(2 * pi * ypy / nu) + 2 * as.numeric(Matrix::determinant(L, sqrt = TRUE)$modulus) +
            nlevels(d$f1) * log(gam[1]) + nlevels(d$f2) * log(gam[2]) + nu)
}

# 20 000 records over 500 x 300 crossed factors. lme4's optimiser would take minutes here, so
# lme4's criterion and conditional modes are formed at our estimates; that they are the optimum is
# shown by the sparse criterion above, flat along both variance ratios there.
test_that("a large crossed model reaches the REML optimum, with lme4's likelihood and BLUPs there", {
  skip_if_not_installed("lme4")
  set.seed(17)
  n <- 20000
  d <- data.frame(f1 = factor(sample(500, n, replace = TRUE)), f2 = factor(sample(300, n, replace = TRUE)),
                  x = rnorm(n))
  d$y <- 1 + 0.2 * d$x + rnorm(500, sd = 0.8)[d$f1] + rnorm(300, sd = 0.5)[d$f2] + rnorm(n)
  fit <- shape_fit(list(data = d, fixed = y ~ x, random = ~ f1 + f2))
  expect_identical(fit$converge, 1L)
  expect_identical(attr(fit, "warnings"), character(0))
  ll <- fit$loglik - fit$nedf / 2 * log(2 * pi)
  gam <- unname(fit$vparameters[c("f1", "f2")])
  expect_equal(crossed_reml(d, gam), ll, tolerance = 1e-6, scale = 1)
  # Central differences in the log ratios: 0.045 for a ratio 2e-4 off the optimum, 3e-7 at it.
  h <- 1e-4
  grad <- vapply(1:2, function(i) {
    e <- replace(numeric(2), i, h)
    (crossed_reml(d, gam * exp(e)) - crossed_reml(d, gam * exp(-e))) / (2 * h)
  }, 0)
  expect_lt(max(abs(grad)), 1e-3)

  lf <- lme4::lFormula(y ~ x + (1 | f1) + (1 | f2), data = d, REML = TRUE)
  devf <- do.call(lme4::mkLmerDevfun, lf)
  theta <- sqrt(unname(fit$vparameters[names(lf$reTrms$cnms)]))
  dev <- devf(theta)
  expect_equal(ll, -dev / 2, tolerance = 1e-6, scale = 1)
  m <- lme4::mkMerMod(environment(devf), list(par = theta, fval = dev, conv = 0, message = ""), lf$reTrms, fr = lf$fr)
  expect_equal(fit$sigma2, sigma(m)^2, tolerance = 1e-5)
  expect_equal(fit$linear.predictors, unname(fitted(m)), tolerance = 1e-5)
  for (b in names(blups <- our_blups(fit, m)))
    expect_equal(blups[[b]][, "ours"], blups[[b]][, "lme4"], tolerance = 1e-5, info = b)
})
