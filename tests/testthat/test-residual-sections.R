# Residual sections: one residual variance (and structure) per level of a factor, the sections of
# unequal sizes as real trials have them, each over its own run of records; and the residual
# inputs the fit cannot take, refused in the R layer with what is wrong.

# id(usite) in each section: the record's number within its site, levels 1..n_site.
usite_sections <- function(d, nested = NULL) {
  lmx_site_sections(d, "site", function(rows, sec) list(lmx_section_dim("usite", length(rows))), nested = nested)
}

nlme_control <- function() nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12, msMaxIter = 500, maxIter = 500)

test_that("sites of unequal sizes, a residual variance each, equal nlme's varIdent, also with missing responses", {
  skip_if_not_installed("nlme")
  cases <- list(
    list(name = "two sites", sizes = c(A = 30, B = 41), miss = integer(0)),
    list(name = "three sites", sizes = c(A = 30, B = 41, C = 35), miss = integer(0)),
    # Missing records in the first and last places of a section and in the middle of another: each
    # gets an equation of its own and the fit is that of the records with a response.
    list(name = "three sites, missing responses", sizes = c(A = 30, B = 41, C = 35),
         miss = c(3, 31, 33, 70, 71, 106)))
  for (cs in cases) {
    d <- lmx_site_data(cs$sizes, seed = 4)
    dm <- d
    dm$y[cs$miss] <- NA
    o <- lmx_model(dm, y ~ x, ~ g, extra = 5L, maxit = 60L)
    o$resid <- usite_sections(d)
    fit <- lmx_main(o)
    obs <- setdiff(seq_len(nrow(d)), cs$miss)
    m <- nlme::lme(y ~ x, random = ~ 1 | g, weights = nlme::varIdent(form = ~ 1 | site), data = d[obs, ],
                   method = "REML", control = nlme_control())
    expect_identical(fit$converge, 1L, label = cs$name)
    expect_identical(fit$nedf, length(obs) - 2L, label = cs$name)
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1,
                 label = cs$name)
    ratio <- coef(m$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
    expect_equal(unname(fit$vparameters[paste0("site_", names(ratio), "!R")]), unname(m$sigma^2 * ratio^2),
                 tolerance = 1e-5, label = cs$name)
    expect_equal(fit$vparameters[["g"]], as.numeric(nlme::VarCorr(m)[1, 1]), tolerance = 1e-5, label = cs$name)
    expect_equal(fit$linear.predictors[obs], as.numeric(fitted(m)), tolerance = 1e-5, label = cs$name)
    if (length(cs$miss))
      expect_equal(unname(fit$coefficients$sparse[, "effect"]), as.numeric(predict(m, newdata = d[cs$miss, ])),
                   tolerance = 1e-5, label = cs$name)
  }
})

test_that("an AR1 per site over sites of unequal lengths reaches the dense REML optimum, also with missing responses", {
  sizes <- c(A = 34, B = 40, C = 28)
  set.seed(3)
  site <- factor(rep(names(sizes), sizes))
  d <- data.frame(site = site, usite = unlist(lapply(sizes, seq_len), use.names = FALSE), x = rnorm(sum(sizes)))
  d$y <- 1 + 0.5 * d$x +
    unlist(Map(function(k, rho, s) s * drop(t(chol(lmx_ar1_matrix(k, rho))) %*% rnorm(k)), sizes, c(0.3, 0.5, 0.2),
               c(1, 1.5, 0.7)), use.names = FALSE)
  ar1_sections <- lmx_site_sections(d, "site", function(rows, sec)
    list(lmx_section_dim("usite", length(rows), "ar1", setNames(0.1, paste0(sec, "!usite!cor")))))
  for (miss in list(integer(0), c(1, 20, 35, 36, 90))) {
    dm <- d
    dm$y[miss] <- NA
    fit <- lmx_main(lmx_section_objects(dm, ar1_sections, extra = 5L, maxit = 60L))
    expect_identical(fit$converge, 1L)
    # V over the observed records: each site's AR1 matrix at their positions within the site.
    obs <- setdiff(seq_len(nrow(d)), miss)
    do <- d[obs, ]
    Vof <- function(q, idx) {
      s <- as.integer(do$site[idx[1]])
      exp(q[2 * s - 1]) * lmx_ar1_matrix(sizes[[s]], tanh(q[2 * s]))[do$usite[idx], do$usite[idx]]
    }
    vp <- fit$vparameters
    at <- c(rbind(log(vp[paste0("site_", names(sizes), "!R")]), atanh(vp[paste0("site_", names(sizes), "!usite!cor")])))
    dense <- lmx_dense_block_optimum(do$y, cbind(1, do$x), do$site, Vof, at)
    expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), dense$loglik, tolerance = 1e-6, scale = 1)
    expect_equal(unname(at), dense$par, tolerance = 1e-4)
  }
})

test_that("AR1 x AR1 per site on field grids of different sizes reaches the dense REML optimum", {
  # Each site its own grid (rows x columns), variance and two correlations; the column codes of
  # site B run past site A's columns and its rows stop short of them.
  grids <- list(A = c(6, 5), B = c(5, 7))
  set.seed(4)
  d <- do.call(rbind, lapply(names(grids), function(s) {
    g <- grids[[s]]
    data.frame(site = s, row = rep(seq_len(g[1]), each = g[2]), col = rep(seq_len(g[2]), g[1]))
  }))
  d$site <- factor(d$site)
  d$x <- rnorm(nrow(d))
  d$y <- 1 + 0.5 * d$x + unlist(lapply(names(grids), function(s) {
    g <- grids[[s]]
    c(A = 1, B = 1.5)[[s]] * drop(t(chol(kronecker(lmx_ar1_matrix(g[1], 0.5), lmx_ar1_matrix(g[2], 0.3)))) %*%
                                    rnorm(prod(g)))
  }))
  resid <- lmx_site_sections(d, "site", function(rows, sec) {
    g <- grids[[sub("site_", "", sec)]]
    list(lmx_section_dim("row", g[1], "ar1", setNames(0.1, paste0(sec, "!row!cor"))),
         lmx_section_dim("col", g[2], "ar1", setNames(0.1, paste0(sec, "!col!cor"))))
  })
  fit <- lmx_fit_warnings(lmx_section_objects(d, resid, extra = 5L, maxit = 60L))$fit
  expect_identical(fit$converge, 1L)
  Vof <- function(q, idx) {
    s <- as.integer(d$site[idx[1]])
    g <- grids[[s]]
    p <- q[3 * s - 2:0]
    exp(p[1]) * kronecker(lmx_ar1_matrix(g[1], tanh(p[2])), lmx_ar1_matrix(g[2], tanh(p[3])))
  }
  vp <- fit$vparameters
  at <- unlist(lapply(paste0("site_", names(grids)), function(sec)
    c(log(vp[[paste0(sec, "!R")]]), atanh(vp[[paste0(sec, "!row!cor")]]), atanh(vp[[paste0(sec, "!col!cor")]]))))
  dense <- lmx_dense_block_optimum(d$y, cbind(1, d$x), d$site, Vof, at)
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), dense$loglik, tolerance = 1e-6, scale = 1)
  expect_equal(at, dense$par, tolerance = 1e-4)
})

test_that("records not sorted by site are refused for that, nested or not", {
  d <- lmx_site_data(c(A = 30, B = 41, C = 35), seed = 4)
  n <- nrow(d)
  fit_of <- function(dd, nested = NULL) lmx_main(lmx_section_objects(dd, usite_sections(d, nested)))
  # The first and last records swapped: section A's run holds a record whose code is beyond A's
  # 30 levels, which must not be what the refusal names.
  moved <- d[c(n, 2:(n - 1), 1), ]
  # Records 1 of sites A and B swapped: every code lies within its section's levels.
  swapped <- d[c(31, 2:30, 1, 32:n), ]
  cases <- list(
    list(dd = moved, nested = NULL, level = 3, sections = "site_A and site_C"),
    list(dd = swapped, nested = NULL, level = 1, sections = "site_A and site_B"),
    list(dd = swapped, nested = 1L, level = 1, sections = "site_A and site_B"))
  for (cs in cases)
    expect_identical(lmx_error(fit_of(cs$dd, cs$nested)),
                     paste0("Level code ", cs$level, " of the conditioning factor site has records in residual ",
                            "sections ", cs$sections, "; sort the records by site\n"))
})

test_that("a nested residual shares its parameters: fitted over sections alike, refused over other sizes", {
  skip_if_not_installed("nlme")
  # Without parameters in the dimensions, sections of any sizes share one variance: lme's.
  d <- lmx_site_data(c(A = 30, B = 41, C = 35), seed = 4)
  o <- lmx_model(d, y ~ x, ~ g, extra = 5L, maxit = 60L)
  o$resid <- usite_sections(d, nested = 1L)
  fit <- lmx_main(o)
  m <- nlme::lme(y ~ x, random = ~ 1 | g, data = d, method = "REML", control = nlme_control())
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), as.numeric(logLik(m)), tolerance = 1e-6, scale = 1)
  expect_equal(unname(fit$vparameters[2]), m$sigma^2, tolerance = 1e-5)

  # One AR1 shared by three sites of one length: the dense optimum of a common variance and
  # correlation.
  ar1_sites <- function(sizes, seed) {
    set.seed(seed)
    site <- factor(rep(names(sizes), sizes))
    d <- data.frame(site = site, usite = unlist(lapply(sizes, seq_len), use.names = FALSE), x = rnorm(sum(sizes)))
    d$y <- 1 + 0.5 * d$x + unlist(lapply(sizes, function(k) drop(t(chol(lmx_ar1_matrix(k, 0.4))) %*% rnorm(k))),
                                  use.names = FALSE)
    d
  }
  nested_ar1 <- function(d) {
    lmx_section_objects(d, lmx_site_sections(d, "site", function(rows, sec)
      list(lmx_section_dim("usite", length(rows), "ar1", setNames(0.1, paste0(sec, "!usite!cor")))), nested = 1L),
      extra = 5L)
  }
  d <- ar1_sites(c(A = 27, B = 27, C = 27), seed = 11)
  fit <- lmx_main(nested_ar1(d))
  expect_identical(fit$converge, 1L)
  vp <- unname(fit$vparameters)
  dense <- lmx_dense_block_optimum(d$y, cbind(1, d$x), d$site,
                                   function(q, idx) exp(q[1]) * lmx_ar1_matrix(length(idx), tanh(q[2])),
                                   c(log(vp[1]), atanh(vp[2])))
  expect_equal(fit$loglik - fit$nedf / 2 * log(2 * pi), dense$loglik, tolerance = 1e-6, scale = 1)
  expect_equal(c(log(vp[1]), atanh(vp[2])), dense$par, tolerance = 1e-4)

  # Over sites of other lengths the sections would share one derivative matrix of the wrong order
  # and converge off the optimum.
  d <- ar1_sites(c(A = 24, B = 30, C = 27), seed = 11)
  expect_identical(lmx_error(lmx_main(nested_ar1(d))),
                   paste("Residual section site_B has ar1(usite) over 30 levels where section site_A has ar1(usite)",
                         "over 24 levels; the sections of a nested residual share their parameters, which this version",
                         "of the engine can do only over dimensions of the same model and size\n"))
})

test_that("residual sections whose sizes do not add up to the records are refused with the sizes", {
  o <- lmx_objects()
  copied <- o
  copied$resid <- list(a = o$resid$units, b = o$resid$units)
  copied$resid$b[[1]]$initial <- c("b!R" = 1)
  attr(copied$resid, "conditioning.factor") <- ""
  # Sections whose dimensions span their sizes, but do not cover the records.
  short <- copied
  short$resid$a[[1]]$size <- 30L
  short$resid$a[[2]]$levels <- short$resid$a[[2]]$uniq <- 1:30
  short$resid$b[[1]]$size <- 20L
  short$resid$b[[2]]$levels <- short$resid$b[[2]]$uniq <- 1:20
  for (fail in c("soft", "hard")) {
    copied$opts$fail <- fail
    expect_identical(lmx_error(lmx_main(copied)),
                     paste("The residual sections a, b have sizes 60 + 60 = 120 but the data hold 60 records;",
                           "each record belongs to exactly one section\n"))
  }
  expect_identical(lmx_error(lmx_main(short)),
                   paste("The residual sections a, b have sizes 30 + 20 = 50 but the data hold 60 records;",
                         "each record belongs to exactly one section\n"))
})

test_that("a residual dimension with parameters but no start values is refused, not fitted as the identity", {
  set.seed(21)
  d <- data.frame(subject = rep(1:8, each = 6), time = rep(1:6, 8), x = rnorm(48))
  d$y <- 1 + 0.5 * d$x + unlist(lapply(1:8, function(s) as.numeric(arima.sim(list(ar = 0.6), 6))))
  cases <- list(list("ar1", NA), list("ar1", numeric(0)), list("ar2", NA), list("exp", NA), list("gau", NA),
                list("mtrn", NA), list("cor", NA), list("diag", NA), list("us", NA), list("ante", NA))
  for (cs in cases) {
    o <- lmx_ar1_objects(d, 0.1)
    o$resid$units[[3]]$model[] <- cs[[1]]
    o$resid$units[[3]]$call <- paste0(cs[[1]], "(time)")
    o$resid$units[[3]]$initial <- cs[[2]]
    expect_identical(lmx_error(lmx_main(o)),
                     paste0("Residual section units: the dimension time, ", cs[[1]], "(time), has parameters but no ",
                            "initial values; give each of them a start value\n"), label = cs[[1]])
  }
})

test_that("a residual section without a start value for its variance is refused, not failed on -Inf", {
  d <- lmx_site_data(c(A = 30, B = 41), seed = 4)
  for (initial in list(numeric(0), NA, c("site_B!R" = NA_real_))) {
    o <- lmx_model(d, y ~ x, ~ g)
    o$resid <- usite_sections(d)
    o$resid$site_B[[1]]$initial <- initial
    expect_identical(lmx_error(lmx_main(o)),
                     paste0("Residual section site_B needs a start value for its variance: its initial is ",
                            if (length(initial)) "NA" else "empty", "\n"))
  }
  o <- lmx_objects()
  o$resid$units[[1]]$initial <- numeric(0)
  expect_identical(lmx_error(lmx_main(o)),
                   "Residual section units needs a start value for its variance: its initial is empty\n")
})

test_that("factor-analytic residual dimensions of the fa, xfa and rr kind are refused, naming section and dimension", {
  set.seed(21)
  d <- data.frame(subject = rep(1:30, each = 4), time = rep(1:4, 30), x = rnorm(120))
  d$y <- 1 + 0.5 * d$x + rnorm(120)
  for (fun in c("fa", "xfa", "rr")) {
    o <- lmx_ar1_objects(d, 0.1)
    fa <- lmx_fa_component(matrix(0.5, 4, 1), rep(0.5, 4), name = "time", fun = fun)
    o$resid$units[[3]] <- list(facnam = "time", model = c(time = fun), levels = 1:4, uniq = 1:4,
                               call = paste0(fun, "(time, 1)"), initial = fa$initial, tgamma = fa$tgamma, con = fa$con)
    expect_identical(lmx_error(lmx_main(o)),
                     paste0("Residual section units: the dimension time, ", fun, "(time, 1), is a factor-analytic ",
                            "structure of the fa, xfa or rr kind, which residual sections cannot take in this version ",
                            "of the engine\n"), label = fun)
  }
})
