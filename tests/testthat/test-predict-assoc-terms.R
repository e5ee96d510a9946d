# A model term that holds two factors of one association list (sites nested in regions): written
# outer first (Region:Site) it is predicted with a warning, each site's column at its own region
# with the site's weight; written inner first (Site:Region) it cannot be weighted and the table is
# given up. Values and standard errors against L b and sqrt(diag(L V L')) from lm, L built in R
# from the nesting the data show.

nest_fit <- function(d, fixed, pred) {
  o <- lmx_model(d, fixed, NULL)
  o$pred <- modifyList(list(vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L,
                            associate = list(c("Region", "Site"))), pred)
  lmx_main_noted(o)
}

test_that("a term of an outer and an inner associated factor is weighted by the nesting, with a warning", {
  x <- lmx_nested_sites()
  d <- x$d
  fixed <- y ~ A + Region + Region:Site
  grid <- expand.grid(Site = levels(d$Site), A = levels(d$A))
  grid$Region <- factor(x$site_region[as.character(grid$Site)], levels = levels(d$Region))
  m <- lm(fixed, d)
  keep <- !is.na(coef(m))
  M <- model.matrix(delete.response(terms(fixed)), grid, xlev = lapply(d[c("A", "Region", "Site")], levels))
  region_of <- x$site_region[as.character(grid$Site)]
  sites_in <- table(x$site_region)
  cases <- list(
    list(classify = "Site", W = t(sapply(levels(d$Site), function(s) (grid$Site == s) / 2))),
    list(classify = "Region", W = t(sapply(levels(d$Region), function(r) (region_of == r) / (2 * sites_in[[r]])))),
    list(classify = "A", W = t(sapply(levels(d$A), function(a) (grid$A == a) * 0.5 / as.vector(sites_in[region_of])))))
  for (cs in cases) {
    fit <- nest_fit(d, fixed, list(classify = cs$classify))
    pv <- fit$predictions$pvals
    L <- cs$W %*% M[, keep, drop = FALSE]
    expect_true(all(pv$status == "Estimable"), info = cs$classify)
    expect_equal(pv$predicted.value, unname(drop(L %*% coef(m)[keep])), tolerance = 1e-8, info = cs$classify)
    expect_equal(pv$std.error, unname(sqrt(diag(L %*% vcov(m, complete = FALSE) %*% t(L)))), tolerance = 1e-8,
                 info = cs$classify)
    w <- attr(fit, "warnings")
    expect_equal(sum(grepl("Warn in PREDICT  1. Model term Region:Site involves two associated factors.", w,
                           fixed = TRUE)), 1, info = cs$classify)
    expect_true(any(grepl("This is usually not necessary and should be avoided if possible.", w, fixed = TRUE)))
  }
})

test_that("a term of an inner associated factor before its outer one gives the table up", {
  x <- lmx_nested_sites()
  o <- lmx_model(x$d, y ~ A + Site:Region + Region, NULL)
  o$pred <- list(classify = "A", vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L,
                 associate = list(c("Region", "Site")))
  msgs <- character(0)
  expect_error(withCallingHandlers(lmx_main(o), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), "Prediction aborted", fixed = TRUE)
  expect_true(any(grepl(" Error in PREDICT  1 Unable to properly weight Site:Region", msgs, fixed = TRUE)))
  # The engine's texts leave it trimmed: the line's two closing blanks do not reach R.
  expect_true(any(grepl("Reverse the order of the two associated components.", msgs, fixed = TRUE)))
  # Without the association the same term is an ordinary interaction.
  o$pred$associate <- NULL
  expect_true(all(lmx_main(o)$predictions$pvals$status %in% c("Estimable", "Aliased")))
})
