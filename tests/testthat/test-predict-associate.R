# Associated (nested) factors in prediction tables: sites nested in regions. Predicted values and
# standard errors against L b and sqrt(diag(L V L')) from lm, with L built in R from the nesting
# the data show (a site fixes its region; a region averages its own sites; averaging both shares
# each region's half equally among its sites).

# Rows of the (A, Site) grid with each site's region; W over those ten rows (A slowest).
assoc_ref <- function(x, W) {
  d <- x$d
  fixed <- y ~ A + Region + Site
  grid <- expand.grid(Site = levels(d$Site), A = levels(d$A))
  grid$Region <- factor(x$site_region[as.character(grid$Site)], levels = levels(d$Region))
  m <- lm(fixed, d)
  keep <- !is.na(coef(m))
  M <- model.matrix(delete.response(terms(fixed)), grid, xlev = lapply(d[c("A", "Region", "Site")], levels))
  L <- W %*% M[, keep, drop = FALSE]
  vc <- L %*% vcov(m, complete = FALSE) %*% t(L)
  list(value = drop(L %*% coef(m)[keep]), se = sqrt(diag(vc)), grid = grid)
}

assoc_fit <- function(d, pred) {
  o <- lmx_model(d, y ~ A + Region + Site, NULL)
  o$pred <- list(vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L, associate = list(c("Region", "Site")))
  o$pred[names(pred)] <- pred
  lmx_main(o)
}

test_that("associated factors: a site fixes its region, a region averages its own sites", {
  x <- lmx_nested_sites()
  grid <- assoc_ref(x, diag(10))$grid
  region_of <- x$site_region[as.character(grid$Site)]
  sites_in <- table(x$site_region)
  cases <- list(
    list(what = "classify Site", classify = "Site",
         W = t(sapply(levels(x$d$Site), function(s) (grid$Site == s) / 2))),
    list(what = "classify Region", classify = "Region",
         W = t(sapply(levels(x$d$Region), function(r) (region_of == r) / (2 * sites_in[[r]])))),
    list(what = "classify A, regions then sites averaged", classify = "A",
         W = t(sapply(levels(x$d$A), function(a) (grid$A == a) * 0.5 / as.vector(sites_in[region_of])))))
  for (cs in cases) {
    p <- assoc_fit(x$d, list(classify = cs$classify))$predictions
    ref <- assoc_ref(x, cs$W)
    expect_true(all(p$pvals$status == "Estimable"), info = cs$what)
    expect_equal(p$pvals$predicted.value, unname(ref$value), tolerance = 1e-8, info = cs$what)
    expect_equal(p$pvals$std.error, unname(ref$se), tolerance = 1e-8, info = cs$what)
  }
  h <- attr(p$pvals, "heading")
  expect_match(h, "- Associated factors: Region Site\n", fixed = TRUE)
  expect_match(h, "- Associated averaging via: Region,Site\n", fixed = TRUE)
  # Without the association a region averages every site and is not estimable.
  o <- lmx_model(x$d, y ~ A + Region + Site, NULL)
  o$pred <- list(classify = "Region", vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
  expect_true(all(lmx_main(o)$predictions$pvals$status == "Aliased"))
})

test_that("an association that cannot be formed ends the call with its message", {
  x <- lmx_nested_sites()
  expect_error(assoc_fit(x$d, list(classify = "A", associate = list(c("Region", "Nowhere")))),
               "Nowhere not found in UNAME", fixed = TRUE)
  for (case in list(list(pred = list(classify = "A", associate = list(c("Region", "Region"))),
                         why = "Failed to set up association for PREDICT in relation to Region"),
                    list(pred = list(classify = c("Region", "Site")), why = "qualifier confusion Site"))) {
    msgs <- character(0)
    expect_error(withCallingHandlers(assoc_fit(x$d, case$pred), warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), "Prediction aborted", fixed = TRUE)
    expect_true(any(grepl(case$why, msgs, fixed = TRUE)), info = case$why)
  }
  # Crossed factors are not nested: each level met with a second outer level is reported.
  msgs <- character(0)
  withCallingHandlers(assoc_fit(x$d, list(classify = "Region", associate = list(c("A", "Site")))),
                      warning = function(w) {
                        msgs <<- c(msgs, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_true(any(grepl("Nesting Error detected in PREDICT", msgs, fixed = TRUE)))
})

test_that("two association lists: each classified factor fixes its own outer factor, the other list averages", {
  set.seed(3)
  site_region <- c(s1 = "r1", s2 = "r1", s3 = "r1", s4 = "r2", s5 = "r2")
  plot_group <- c(p1 = "g1", p2 = "g1", p3 = "g1", p4 = "g2")
  d <- expand.grid(Plot = names(plot_group), Site = names(site_region))
  d <- d[-c(2, 7, 19), ]
  d$Region <- site_region[as.character(d$Site)]
  d$Group <- plot_group[as.character(d$Plot)]
  d$y <- 2 + 1.5 * (d$Region == "r2") - (d$Group == "g2") + rnorm(5)[as.integer(d$Site)] +
    rnorm(4)[as.integer(d$Plot)] + rnorm(nrow(d), sd = 0.3)
  d <- data.frame(y = d$y, Region = factor(d$Region), Site = factor(as.character(d$Site)),
                  Group = factor(d$Group), Plot = factor(as.character(d$Plot)))
  fixed <- y ~ Region + Site + Group + Plot
  grid <- expand.grid(Plot = levels(d$Plot), Site = levels(d$Site))
  grid$Region <- factor(site_region[as.character(grid$Site)], levels = levels(d$Region))
  grid$Group <- factor(plot_group[as.character(grid$Plot)], levels = levels(d$Group))
  m <- lm(fixed, d)
  keep <- !is.na(coef(m))
  M <- model.matrix(delete.response(terms(fixed)), grid, xlev = lapply(d[c("Region", "Site", "Group", "Plot")], levels))
  # An averaged list: each outer level half, shared equally among its own inner levels.
  site_w <- 0.5 / as.vector(table(site_region)[site_region[as.character(grid$Site)]])
  plot_w <- 0.5 / as.vector(table(plot_group)[plot_group[as.character(grid$Plot)]])
  cases <- list(
    list(classify = "Plot", W = t(sapply(levels(d$Plot), function(q) (grid$Plot == q) * site_w))),
    list(classify = "Site", W = t(sapply(levels(d$Site), function(s) (grid$Site == s) * plot_w))),
    list(classify = "Group", W = t(sapply(levels(d$Group), function(g) (grid$Group == g) * site_w /
                                                                   sum(plot_group == g)))))
  for (cs in cases) {
    o <- lmx_model(d, fixed, NULL)
    o$pred <- list(classify = cs$classify, vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L,
                   associate = list(c("Region", "Site"), c("Group", "Plot")))
    p <- lmx_main(o)$predictions
    L <- cs$W %*% M[, keep, drop = FALSE]
    expect_true(all(p$pvals$status == "Estimable"), info = cs$classify)
    expect_equal(p$pvals$predicted.value, unname(drop(L %*% coef(m)[keep])), tolerance = 1e-8, info = cs$classify)
    expect_equal(p$pvals$std.error, unname(sqrt(diag(L %*% vcov(m, complete = FALSE) %*% t(L)))),
                 tolerance = 1e-8, info = cs$classify)
  }
  expect_match(attr(p$pvals, "heading"), "- Associated factors: Region Site Group Plot\n", fixed = TRUE)
})

test_that("an at() column of an associated factor takes that level's association weight", {
  x <- lmx_nested_sites()
  set.seed(4)
  d <- x$d
  d$x <- round(runif(nrow(d), 1, 3), 2)
  d$y <- d$y + 0.8 * (d$Site == "s4") * d$x
  o <- lmx_model(d, y ~ A + Region + Site, NULL)
  mt <- attr(o$data, "model.terms")$fixed
  attr(mt$Terms.obj, "term.labels") <- c("A", "Region", "Site", "at(Site):x")
  mt$Vars$x <- lmx_vars_entry("x", "x")
  mt$Vars[["at(Site)"]] <- lmx_vars_entry("Site", levels(d$Site), fun = "at", facnam = "at(Site, s4)", AtLvls = 4L)
  o$data <- lmx_set_terms(o$data, "fixed", mt)
  o$pred <- list(classify = "Region", vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L,
                 associate = list(c("Region", "Site")))
  pv <- lmx_main(o)$predictions$pvals
  # Rows over the (A, Site) grid with each site's region and x at its mean.
  grid <- expand.grid(Site = levels(d$Site), A = levels(d$A))
  grid$Region <- factor(x$site_region[as.character(grid$Site)], levels = levels(d$Region))
  X <- cbind(model.matrix(~ A + Region + Site, d), s4x = (d$Site == "s4") * d$x)
  M <- cbind(model.matrix(~ A + Region + Site, grid, xlev = lapply(d[c("A", "Region", "Site")], levels)),
             s4x = (grid$Site == "s4") * mean(d$x))
  region_of <- x$site_region[as.character(grid$Site)]
  sites_in <- table(x$site_region)
  W <- t(sapply(levels(d$Region), function(r) (region_of == r) / (2 * sites_in[[r]])))
  m <- lm(d$y ~ 0 + X)
  keep <- !is.na(coef(m))
  L <- W %*% M[, keep, drop = FALSE]
  expect_equal(pv$predicted.value, unname(drop(L %*% coef(m)[keep])), tolerance = 1e-8)
  expect_equal(pv$std.error, unname(sqrt(diag(L %*% vcov(m, complete = FALSE) %*% t(L)))), tolerance = 1e-8)
  expect_true(all(pv$status == "Estimable"))
})
