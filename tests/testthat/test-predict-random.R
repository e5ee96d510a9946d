# Prediction tables that classify by random factors (the breeders' BLUP tables) and tables of a
# fixed and a random factor: values, standard errors, SEDs and the variance matrix against the
# mixed-model equations written out densely in R at the fit's own variance parameters.

# Eight genotypes in three reps under two managements A, six records missing; genotype and
# genotype:A effects drawn large enough to stay off the boundary.
blup_data <- function() {
  set.seed(3)
  d <- expand.grid(rep = paste0("r", 1:3), genotype = paste0("g", 1:8), A = c("a1", "a2"))
  u <- rnorm(8)
  ua <- rnorm(16, sd = 1.2)
  d$y <- 5 + (d$A == "a2") + 0.3 * as.integer(d$rep) + u[as.integer(d$genotype)] +
    ua[as.integer(interaction(d$A, d$genotype))] + rnorm(nrow(d))
  d <- d[-c(2, 5, 11, 30, 31, 40), ]
  d <- data.frame(y = d$y, rep = factor(d$rep), genotype = factor(d$genotype), A = factor(d$A))
  rownames(d) <- NULL
  d
}

# Rows of the hypertable over the classify and averaged factors (equal weights), averaged within
# each classify cell (first classify name slowest), on R's full-rank coding of the fixed model and
# one indicator column per level of each random term whose factors all lie in the hypertable;
# C = [X'X, X'Z; Z'X, Z'Z + G^-1] in units of sigma2.
dense_blup_table <- function(fit, d, fixed, random, classify, averaged = character(0)) {
  facs <- c(classify, averaged)
  grid <- expand.grid(lapply(setNames(rev(facs), rev(facs)), function(f) levels(d[[f]])))[facs]
  X <- model.matrix(fixed, d)
  MX <- model.matrix(delete.response(terms(fixed)), grid, xlev = lapply(d[intersect(facs, all.vars(fixed))], levels))
  labels <- attr(terms(random), "term.labels")
  Z <- MZ <- NULL
  ginv <- numeric(0)
  for (label in labels) {
    parts <- strsplit(label, ":")[[1]]
    key <- function(df) interaction(df[parts], lex.order = TRUE)
    lev <- levels(key(d))
    Z <- cbind(Z, outer(as.character(key(d)), lev, "==") + 0)
    MZ <- cbind(MZ, if (all(parts %in% facs)) outer(as.character(key(grid)), lev, "==") + 0
                    else matrix(0, nrow(grid), length(lev)))
    ginv <- c(ginv, rep(1 / fit$vparameters[[label]], length(lev)))
  }
  cell <- interaction(grid[classify], drop = TRUE, lex.order = TRUE)
  M <- cbind(MX, MZ)
  L <- do.call(rbind, lapply(split(seq_len(nrow(grid)), cell), function(i) colMeans(M[i, , drop = FALSE])))
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)), cbind(crossprod(Z, X), crossprod(Z) + diag(ginv)))
  Ci <- solve(C)
  sol <- Ci %*% c(crossprod(X, d$y), crossprod(Z, d$y))
  vc <- fit$sigma2 * L %*% Ci %*% t(L)
  list(value = drop(L %*% sol), se = sqrt(diag(vc)), vcov = vc,
       sed = sqrt(outer(diag(vc), diag(vc), "+") - 2 * vc))
}

packed_rows <- function(m) unlist(lapply(seq_len(nrow(m)), function(i) m[i, seq_len(i)]))
strict_rows <- function(m) unlist(lapply(seq_len(nrow(m))[-1], function(i) m[i, seq_len(i - 1)]))

blup_fit <- function(d, fixed, random, classify, pred = list()) {
  o <- lmx_model(d, fixed, random, extra = 5L)
  o$pred <- modifyList(list(classify = classify, vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L), pred)
  lmx_main(o)
}

test_that("tables classified by random factors equal the dense mixed-model equations", {
  d <- blup_data()
  cases <- list(
    list(what = "genotype BLUPs, rep averaged", fixed = y ~ rep, random = ~ genotype, classify = "genotype",
         averaged = "rep"),
    list(what = "genotype over A, the interaction averaged too", fixed = y ~ A + rep,
         random = ~ genotype + genotype:A, classify = "genotype", averaged = c("A", "rep")),
    list(what = "the A by genotype table", fixed = y ~ A + rep, random = ~ genotype + genotype:A,
         classify = c("A", "genotype"), averaged = "rep"),
    # rep random and not named: ignored, so the table is conditional on an average rep of zero.
    list(what = "a random term left out", fixed = y ~ A, random = ~ rep + genotype, classify = c("genotype", "A"),
         averaged = character(0)))
  for (cs in cases) {
    fit <- blup_fit(d, cs$fixed, cs$random, cs$classify, list(vcov = 1L, sed = 1L))
    ref <- dense_blup_table(fit, d, cs$fixed, cs$random, cs$classify, cs$averaged)
    p <- fit$predictions
    expect_true(all(p$pvals$status == "Estimable"), info = cs$what)
    expect_equal(p$pvals$predicted.value, unname(ref$value), tolerance = 1e-6, info = cs$what)
    expect_equal(p$pvals$std.error, unname(ref$se), tolerance = 1e-6, info = cs$what)
    expect_equal(p$vcov, unname(packed_rows(ref$vcov)), tolerance = 1e-6, info = cs$what)
    expect_equal(p$sed, unname(strict_rows(ref$sed)), tolerance = 1e-6, info = cs$what)
    s <- strict_rows(ref$sed)
    expect_equal(unname(p$avsed), c(min(s), mean(s), max(s)), tolerance = 1e-6, info = cs$what)
  }
  expect_identical(p$pvals$genotype, rep(levels(d$genotype), each = 2))
  expect_match(attr(p$pvals, "heading"), "- The ignored set: rep\n", fixed = TRUE)
})

test_that("the BLUP table without SEDs has the overall average SED", {
  d <- blup_data()
  fit <- blup_fit(d, y ~ rep, ~ genotype, "genotype")
  ref <- dense_blup_table(fit, d, y ~ rep, ~ genotype, "genotype", "rep")
  p <- fit$predictions
  expect_named(p$avsed, "overall")
  expect_equal(unname(p$avsed), sqrt(mean(strict_rows(ref$sed)^2)), tolerance = 1e-6)
  expect_equal(p$pvals$std.error, unname(ref$se), tolerance = 1e-6)
})

test_that("BLUP predictions agree with lme4 at its own optimum", {
  skip_if_not_installed("lme4")
  d <- blup_data()
  m <- lme4::lmer(y ~ rep + (1 | genotype), data = d, REML = TRUE,
                  control = lme4::lmerControl(optCtrl = list(ftol_abs = 1e-14, xtol_abs = 1e-12)))
  fit <- blup_fit(d, y ~ rep, ~ genotype, "genotype")
  fe <- lme4::fixef(m)
  want <- unname(fe[1] + mean(c(0, fe[-1])) + lme4::ranef(m)$genotype[levels(d$genotype), 1])
  expect_equal(fit$predictions$pvals$predicted.value, want, tolerance = 1e-5)
})

# A term over a known relationship matrix (the breeders' animal model): its levels are predicted as
# a plain random factor's, with G = gamma sigma2 A, and the term is ignored when not classified.
test_that("tables of a model with a known relationship matrix equal the dense mixed-model equations", {
  a <- nu_animal()
  obs <- !is.na(a$d$y)
  d <- a$d[obs, ]
  X <- model.matrix(~ sex, d)
  Z <- outer(as.integer(d$animal), seq_len(nlevels(d$animal)), "==") + 0
  for (classify in c("animal", "sex")) {
    o <- a$o
    o$pred <- list(classify = classify, vcov = 1L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
    fit <- lmx_main_noted(o)
    expect_identical(attr(fit, "warnings"), character(0), label = classify)
    C <- rbind(cbind(crossprod(X), crossprod(X, Z)),
               cbind(crossprod(Z, X), crossprod(Z) + solve(a$A) / fit$vparameters[["animal"]]))
    Ci <- solve(C)
    sol <- Ci %*% c(crossprod(X, d$y), crossprod(Z, d$y))
    # sex averaged over its two levels; animal ignored unless classified.
    L <- if (classify == "animal") cbind(1, 0.5, diag(nlevels(d$animal))) else cbind(1, c(0, 1), matrix(0, 2, ncol(Z)))
    vc <- fit$sigma2 * L %*% Ci %*% t(L)
    p <- fit$predictions
    expect_true(all(p$pvals$status == "Estimable"), label = classify)
    expect_equal(p$pvals$predicted.value, drop(L %*% sol), tolerance = 1e-6, label = classify)
    expect_equal(p$pvals$std.error, sqrt(diag(vc)), tolerance = 1e-6, label = classify)
    expect_equal(p$vcov, packed_rows(vc), tolerance = 1e-6, label = classify)
  }
})
