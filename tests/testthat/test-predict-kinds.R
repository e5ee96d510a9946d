# Prediction rows of the term kinds that are not plain factors or covariates (sbs, gpf, and(),
# grp), the except/only term lists and direct prediction, each checked against L b and
# sqrt(diag(L V L')) from lm with L written out in R from the cells' rules; and back-transformed
# predictions of GLM fits against the inverse link and its half-difference at value +- SE.

kinds_data <- function() {
  set.seed(5)
  d <- expand.grid(rep = 1:3, Block = 1:4, Site = c("A", "B", "C"))
  d$x <- round(runif(nrow(d), 1, 5), 2)
  d$x2 <- round(runif(nrow(d), 0, 3), 2)
  d$B2 <- factor(c("p", "q", "r")[(seq_len(nrow(d)) * 7) %% 3 + 1])
  d$y <- 5 + as.integer(d$Site) + c(0, 0, 1.5, 1.5)[d$Block] + 0.7 * d$x - 0.4 * d$x2 +
    (d$B2 == "q") + rnorm(nrow(d), sd = 0.5)
  data.frame(y = d$y, Site = factor(d$Site), Block = factor(d$Block), B2 = d$B2, x = d$x, x2 = d$x2)
}

# The objects of `fixed` (an R formula for the response) whose term labels are `labels`, with
# the Vars entries `vars` added to those lmx_model makes.
kinds_model <- function(d, fixed, labels, vars = list(), pred) {
  o <- lmx_model(d, fixed)
  mt <- attr(o$data, "model.terms")$fixed
  tf <- mt$Terms.obj
  attr(tf, "term.labels") <- labels
  mt$Terms.obj <- tf
  mt$Vars[names(vars)] <- vars
  o$data <- lmx_set_terms(o$data, "fixed", mt)
  o$pred <- modifyList(list(vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L), pred)
  o
}

# L b and sqrt(diag(L V L')) of an lm fit over the model matrix X (aliased columns dropped as lm
# drops them).
lm_table <- function(d, X, L) {
  m <- lm(d$y ~ 0 + X)
  keep <- !is.na(coef(m))
  b <- coef(m)[keep]
  V <- vcov(m, complete = FALSE)
  L <- L[, keep, drop = FALSE]
  list(value = drop(L %*% b), se = sqrt(diag(L %*% V %*% t(L))))
}

expect_table <- function(fit, ref, label) {
  pv <- fit$predictions$pvals
  expect_equal(pv$predicted.value, unname(ref$value), tolerance = 1e-8, label = label)
  expect_equal(pv$std.error, unname(ref$se), tolerance = 1e-8, label = label)
}

ind <- function(f, n = nlevels(f)) outer(as.integer(f), seq_len(n), "==") * 1

test_that("subset and grouping factors predict at their levels and average over their base factor", {
  d <- kinds_data()
  site <- lmx_vars_entry("Site", levels(d$Site))
  block <- lmx_vars_entry("Block", levels(d$Block))
  # sbs(Site, c(1, 3)): a column for sites A and C, none for B.
  sb <- lmx_vars_entry("sb", c("A", "C"), fun = "sbs", call = "sbs(Site, c(1,3))", argv = c("Site", "c(1,3)"))
  attr(sb$Lvls, "ilevels") <- c(1, 3)
  # gpf(Block): blocks 1, 2 form group 1 and blocks 3, 4 group 2.
  gp <- lmx_vars_entry("gp", c("g1", "g2"), fun = "gpf", call = "gpf(Block)", argv = "Block")
  attr(gp$Lvls, "ilevels") <- c(1, 1, 2, 2)
  S <- ind(d$Site)[, c(1, 3)]
  G <- ind(d$Block) %*% rbind(c(1, 0), c(1, 0), c(0, 1), c(0, 1))
  X <- cbind(1, S, G, d$x)
  mx <- mean(d$x)
  cases <- list(
    list(what = "classify Site", pred = list(classify = "Site"),
         L = cbind(1, diag(3)[, c(1, 3)], 0.5, 0.5, mx)),
    list(what = "classify Block", pred = list(classify = "Block"),
         L = cbind(1, 1 / 3, 1 / 3, rbind(c(1, 0), c(1, 0), c(0, 1), c(0, 1)), mx)),
    list(what = "both, x at 2", pred = list(classify = c("Site", "Block", "x"), levels = list(x = 2)),
         L = cbind(1, diag(3)[rep(1:3, each = 4), c(1, 3)], rbind(c(1, 0), c(1, 0), c(0, 1), c(0, 1))[rep(1:4, 3), ], 2)),
    list(what = "Block weighted", pred = list(classify = "Site", average = list(Block = c(0.1, 0.2, 0.3, 0.4))),
         L = cbind(1, diag(3)[, c(1, 3)], 0.3, 0.7, mx)),
    list(what = "Site weighted", pred = list(classify = "Block", average = list(Site = c(0.5, 0.2, 0.3))),
         L = cbind(1, 0.5, 0.3, rbind(c(1, 0), c(1, 0), c(0, 1), c(0, 1)), mx)))
  for (cs in cases) {
    o <- kinds_model(d, y ~ x, c("sb", "gp", "x"), list(Site = site, Block = block, sb = sb, gp = gp), cs$pred)
    fit <- lmx_main(o)
    expect_table(fit, lm_table(d, X, cs$L), cs$what)
  }
})

test_that("an and() overlay adds its scaled rows to the term before it", {
  d <- kinds_data()
  levels(d$B2) <- levels(d$Site)  # the overlay's factor has the levels of the term it overlays
  vars <- list(Site = lmx_vars_entry("Site", levels(d$Site)),
               `and(B2,2)` = lmx_vars_entry("B2", levels(d$B2), fun = "and", call = "and(B2,2)"),
               B2 = lmx_vars_entry("B2", levels(d$B2)))
  X <- cbind(1, ind(d$Site) + 2 * ind(d$B2), d$x)
  mx <- mean(d$x)
  cells <- expand.grid(B2 = 1:3, Site = 1:3)
  cases <- list(
    list(what = "Site by B2", pred = list(classify = c("Site", "B2")),
         L = cbind(1, diag(3)[cells$Site, ] + 2 * diag(3)[cells$B2, ], mx)),
    list(what = "Site, B2 averaged", pred = list(classify = "Site"), L = cbind(1, diag(3) + 2 / 3, mx)))
  for (cs in cases) {
    o <- kinds_model(d, y ~ x, c("Site", "and(B2,2)", "x"), vars, cs$pred)
    fit <- lmx_main(o)
    expect_table(fit, lm_table(d, X, cs$L), cs$what)
  }
})

test_that("a factor whose last level is coded through the others (con) predicts all its levels", {
  d <- kinds_data()
  vars <- list(Site = lmx_vars_entry("Site", levels(d$Site)),
               `con(Site)` = lmx_vars_entry("Site", levels(d$Site)[1:2], fun = "con", call = "con(Site)",
                                            facnam = "con(Site)"))
  C <- rbind(c(1, 0), c(0, 1), c(-1, -1))
  X <- cbind(1, C[as.integer(d$Site), ], d$x)
  cases <- list(
    list(what = "classify Site", pred = list(classify = "Site"), L = cbind(1, C, mean(d$x))),
    # Equal weights cancel; explicit weights leave w(l) - w(3) on column l.
    list(what = "Site averaged", pred = list(classify = "x", levels = list(x = 2)), L = cbind(1, 0, 0, 2)),
    list(what = "Site weighted", pred = list(classify = "x", levels = list(x = 2), average = list(Site = c(0.2, 0.3, 0.5))),
         L = cbind(1, -0.3, -0.2, 2)))
  for (cs in cases) {
    o <- kinds_model(d, y ~ x, c("con(Site)", "x"), vars, cs$pred)
    fit <- lmx_main(o)
    expect_table(fit, lm_table(d, X, cs$L), cs$what)
  }
  expect_identical(fit$predictions$pvals$x, 2)
})

test_that("a covariate classified with design points is predicted at them", {
  d <- kinds_data()
  X <- cbind(1, ind(d$Site), d$x)
  o <- kinds_model(d, y ~ Site + x, c("Site", "x"), list(),
                   list(classify = "x", design.points = list(x = c(1, 2.5, 4))))
  fit <- lmx_main(o)
  expect_table(fit, lm_table(d, X, cbind(1, 1 / 3, 1 / 3, 1 / 3, c(1, 2.5, 4))), "design points")
  expect_identical(fit$predictions$pvals$x, c(1, 2.5, 4))
})

test_that("except and only lists leave terms out, weights need not add up to 1, a direct table takes the cell's levels", {
  d <- kinds_data()
  X <- cbind(1, ind(d$Site), ind(d$B2), d$x)
  mx <- mean(d$x)
  fixed <- y ~ Site + B2 + x
  labels <- c("Site", "B2", "x")
  by_site <- cbind(1, diag(3), 1 / 3, 1 / 3, 1 / 3)
  cases <- list(
    list(what = "except x", pred = list(classify = "Site", except = "x"), L = cbind(by_site, 0),
         heading = c("- x is ignored in this prediction\n", "- B2 is included in this prediction\n")),
    list(what = "only the intercept, Site and B2", pred = list(classify = "Site", only = c("(Intercept)", "Site", "B2")),
         L = cbind(by_site, 0)),
    # Of two lists the later decides: the use list is written after the ignore list.
    list(what = "ignore then use", pred = list(classify = "Site", ignore = "x", use = "x"), L = cbind(by_site, mx)),
    # Weights adding up to 1.5: the cell is the weighted sum of its rows, so the terms without B2
    # count 1.5 times.
    list(what = "weights adding up to 1.5", pred = list(classify = "Site", average = list(B2 = c(0.5, 0.5, 0.5))),
         L = cbind(1.5, 1.5 * diag(3), 0.5, 0.5, 0.5, 1.5 * mx),
         heading = "- The weights do not sum to 1, but to 1.50000\n"),
    list(what = "direct", pred = list(classify = c("Site", "B2"), direct = 1L),
         L = cbind(1, diag(3)[rep(1:3, each = 3), ], diag(3)[rep(1:3, 3), ], mx)))
  for (cs in cases) {
    o <- kinds_model(d, fixed, labels, list(), cs$pred)
    fit <- lmx_main(o)
    expect_table(fit, lm_table(d, X, cs$L), cs$what)
    for (line in cs$heading) expect_match(attr(fit$predictions$pvals, "heading"), line, fixed = TRUE)
  }
})

test_that("back-transformed GLM predictions are the inverse link and its half-difference at value +- SE", {
  set.seed(9)
  df <- data.frame(Site = factor(rep(c("A", "B", "C"), 20)), x = runif(60))
  eta <- -0.3 + 0.4 * as.integer(df$Site) + df$x
  df$tot <- sample(5:10, 60, TRUE)
  df$yb <- rbinom(60, df$tot, plogis(eta)) / df$tot
  df$y01 <- rbinom(60, 1, pnorm(eta))
  df$yp <- rpois(60, exp(eta))
  tight <- glm.control(epsilon = 1e-15, maxit = 100)
  half <- function(F, x, s) (F(x + s) - F(x - s)) / 2
  cases <- list(
    list(y = "yb", family = "binomial", link = "logit", total = "tot", F = plogis,
         ref = glm(yb ~ Site + x, binomial, df, weights = tot, control = tight),
         se = function(x, s) abs(plogis(x - s) - plogis(x))),
    list(y = "y01", family = "binomial", link = "probit", F = pnorm,
         ref = glm(y01 ~ Site + x, binomial("probit"), df, control = tight), se = function(x, s) half(pnorm, x, s)),
    list(y = "yp", family = "poisson", link = "log", F = exp,
         ref = glm(yp ~ Site + x, poisson, df, control = tight), se = function(x, s) half(exp, x, s)))
  for (cs in cases) {
    # The residual scale held at 1, as glm's dispersion is.
    o <- lmx_glm_model(df, as.formula(paste(cs$y, "~ Site + x")), NULL, cs$family, cs$link, total = cs$total,
                       extra = 8L, con = "F")
    o$pred <- list(classify = "Site", vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
    fit <- lmx_glm_fit(o)
    pv <- fit$predictions$pvals
    L <- cbind(1, diag(3)[, -1], mean(df$x))
    eta <- drop(L %*% coef(cs$ref))
    se <- sqrt(diag(L %*% vcov(cs$ref) %*% t(L)))
    label <- paste(cs$family, cs$link)
    expect_equal(pv$predicted.value, eta, tolerance = 1e-7, label = label)
    expect_equal(pv$std.error, se, tolerance = 1e-7, label = label)
    expect_equal(pv$transformed.value, cs$F(pv$predicted.value), tolerance = 1e-10, label = label)
    expect_equal(pv$approx.se, cs$se(pv$predicted.value, pv$std.error), tolerance = 1e-10, label = label)
  }
})
