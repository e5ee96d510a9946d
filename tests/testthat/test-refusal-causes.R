# Inputs that the engine took without a word (a fit with coefficients under other terms' labels, a
# term whose last levels lost their effects), stopped on with a message that names another cause
# (workspace, absorption, positive definiteness), or answered with NULL: each now ends the call with
# an R error that names the input at fault.

# An ordinal response of three categories (two thresholds) over a factor and a covariate.
rc_ordinal <- function() {
  set.seed(3)
  df <- data.frame(f = factor(sample(c("a", "b", "c"), 60, TRUE)), x = round(rnorm(60), 2))
  df$y <- as.integer(cut(0.8 * df$x + c(a = 0, b = 0.6, c = -0.5)[as.character(df$f)] + rlogis(60),
                         c(-Inf, -0.6, 0.7, Inf)))
  lmx_ordinal_model(df, "y", "trait + f + x", 2, maxit = 60L)
}

# Two traits on 24 units, residual unstructured across the traits.
rc_two_traits <- function() {
  set.seed(5)
  Y <- matrix(rnorm(48), 24) %*% chol(matrix(c(1, 0.4, 0.4, 0.8), 2))
  lmx_mv_model(data.frame(y1 = Y[, 1], y2 = Y[, 2]), c("y1", "y2"), R = diag(2) * 0.5)
}

# Reaction on days with an intercept and a slope per subject in one diagonal structure group.
rc_group <- function() {
  d <- as.data.frame(lme4::sleepstudy)
  d$Subject <- factor(as.character(d$Subject))
  diag2 <- list(fun = "diag", order = 2, name = "diag", call = "diag(2)", initial = c("diag!1" = 0.1, "diag!2" = 0.1),
                tgamma = c("G", "G"), con = c("P", "P"))
  lmx_group_model(d, Reaction ~ Days, c("Subject", "Subject:Days"), list(diag2, lmx_id_component(d, "Subject")),
                  extra = 5L, maxit = 50L, workspace = 2e6, pworkspace = 2e6)
}

# A diagonal structure over three sites crossed with twelve blocks, the G entry a "str" product.
rc_product <- function() {
  set.seed(1)
  df <- data.frame(y = rnorm(60), Site = factor(rep(c("A", "B", "C"), 20)), Block = factor(rep(1:12, each = 5)),
                   x = rnorm(60))
  o <- lmx_model(df, y ~ x, ~ Site:Block)
  mt <- attr(o$data, "model.terms")
  tr <- terms(~ Site:Block)
  attr(tr, "term.labels") <- "diag(Site):Block"
  attr(tr, "str.group") <- ""
  mt$random$Terms.obj <- tr
  mt$random$Vars <- list(`diag(Site)` = lmx_vars_entry("Site", levels(df$Site), fun = "diag", fungroup = "diag",
                                                        facnam = "diag(Site)", call = "diag(Site)"),
                         Block = lmx_vars_entry("Block", levels(df$Block)))
  attr(o$data, "model.terms") <- mt
  o$G <- list(`diag(Site):Block` = list(variance = list(model = "str", size = 36L, initial = NA),
                                        `diag(Site)` = list(initial = setNames(rep(0.1, 3), paste0("diag(Site)!", 1:3)),
                                                            tgamma = rep("G", 3), con = rep("P", 3))))
  o
}

# An fa(env, 1) term over genotypes whose factor-analytic structure lists only the first two of
# the data's four environments (E1, E2, then the factor Comp1).
rc_fa_two_of_four <- function(...) {
  o <- lmx_fa_term_model(lmx_state_met_data(), y ~ env, "env", "geno", 1, rep(0.5, 4), matrix(0.5, 4, 1),
                         extra = 10L, maxit = 60L, workspace = 2e6, pworkspace = 2e6, ...)
  attr(o$data, "model.terms")$random$Vars[["fa(env, 1)"]]$Lvls <- c("E1", "E2", "Comp1")
  nm <- c(paste0("fa(env, 1)!psi.", 1:2), paste0("fa(env, 1)!L1.", 1:2))
  o$G[[1]][["fa(env, 1)"]] <- list(initial = setNames(rep(0.5, 4), nm), tgamma = c("V", "V", "L", "L"),
                                   con = c("P", "P", "U", "U"))
  o$G[[1]]$variance$size <- 72L
  o
}

test_that("malformed objects end the call with the message that names their cause", {
  skip_if_not_installed("lme4")
  trait_levels <- function(lv) function(o) { attr(o$data, "model.terms")$fixed$Vars$trait$Lvls <- lv; o }
  opt <- function(...) { extra <- list(...); function(o) { o$opts[names(extra)] <- extra; o } }
  smaller_K <- function(o) {
    set.seed(3)
    L <- matrix(rnorm(100), 10, 10) / 4
    o$known$obj$K <- crossprod(L) + diag(10) * 0.5
    o
  }
  # The pedigree of the first 50 animals only; animals 51 to 60 have records.
  first_50 <- function(o) {
    ped <- o$known$obj$ped
    o$known$obj$ped <- ped[ped[, 1] <= 50 & ped[, 2] <= 50, ]
    o
  }
  unknown_g <- function(o) { attr(o$data, "model.terms")$random$Vars[[1]]$FunGroup <- "foo"; o }
  unknown_r <- function(o) { o$resid$units[[3]]$model <- c(col = "foo"); o }
  cases <- list(
    # The ordinal fit converged with its thresholds labelled f_a, f_b and its last effects "<dummy label>".
    list(rc_ordinal, trait_levels(character(0)),
         "The trait factor trait of the fixed terms lists 0 levels in Lvls but the ordinal response with 2 thresholds needs 3, one per category\n"),
    list(rc_ordinal, trait_levels(c("1", "2", "3", "4")),
         "The trait factor trait of the fixed terms lists 4 levels in Lvls but the ordinal response with 2 thresholds needs 3, one per category\n"),
    list(rc_two_traits, trait_levels("y1"),
         "The trait factor trait of the fixed terms lists 1 level in Lvls but the 2 traits need 2, one per trait\n"),
    # Varoka failed to build MME (XXG); try increasing 'workspace'.
    list(rc_group, function(o) { attr(o$data, "model.terms")$random$Vars$Subject$Lvls <- "308"; o },
         "Data column Subject holds the value 2, which is no code of the 1 levels of Subject\n"),
    # PROGRAM failed in AIDGGI.
    list(rc_group, function(o) {
      attr(o$data, "model.terms")$random$Vars$grp$Call[[2]]$Lvls <- 1:17
      o$G$grp$variance$size <- 34L
      o
    }, "The components of structure group grp (diag(2) of order 2, id(Subject) of order 17) span 34 levels but its terms (Subject, Subject:Days) have 36; each component must list the levels of its factor\n"),
    # G list entry grp has size 36 but its term has 34 levels.
    list(rc_group, function(o) { attr(o$data, "model.terms")$random$Vars$grp$Call[[2]]$Lvls <- 1:17; o },
         "The components of structure group grp (diag(2) of order 2, id(Subject) of order 17) span 34 levels but its terms (Subject, Subject:Days) have 36; each component must list the levels of its factor\n"),
    # Internal: unexpected size for dense matrix based G (KNOWN_DEF::COPY_DENSE_GINVERSE).
    list(lmx_known_objects, smaller_K, "Known matrix K of Block has order 10 but Block has 12 levels\n"),
    # A fit whose animals 51 to 60 had no genetic effect.
    list(function() nu_animal()$o, first_50,
         "Known matrix ped of animal has order 50 but record 39 holds level 51 of animal; the matrix must cover every level of animal in the data\n"),
    # Varoka failed in ABSorption: Send job to QEM.
    list(rc_product, unknown_g,
         "Variance model foo of diag(Site) in random term diag(Site):Block is not one the engine knows\n"),
    # 1 singularities in the Average Information matrix.
    list(function() nu_field()$o, unknown_r,
         "Variance model foo of ar1(col) in residual section units is not one the engine knows\n"),
    # A structure's or a term's parameters without start values. Internal: Missing variance model: idv;
    # Correlation structure is not positive definite (or, soft, a fit that ended without a word on why).
    list(lmx_objects, function(o) { o$G$Block$variance$initial <- NA; o },
         "G list entry Block needs a start value for the variance of its term: the initial of its idv variance is NA and no component of the term has a variance with a start value\n"),
    list(lmx_objects, function(o) {
      o$G$Block$variance$initial <- NA
      o$G$Block$Block <- list(initial = c(Block = 0.1), tgamma = "G", con = "P")
      o
    }, "G list entry Block needs a start value for the variance of its term: the initial of its idv variance is NA and no component of the term has a variance with a start value\n"),
    list(rc_product, function(o) { o$G[[1]][["diag(Site)"]]$initial <- NA; o },
         "Random term diag(Site):Block: the component diag(Site) has parameters but no initial values; give each of them a start value\n"),
    list(rc_group, function(o) { o$G$grp$diag <- NULL; o },
         "Structure group grp: the component diag(2) has parameters but no initial values; give each of them a start value\n"),
    # ShuffleD internal mapping error; Variance structure is not positive definite.
    list(lmx_objects, opt(eqorder = -1L), "Option eqorder must be an equation-ordering method from 0 to 6, not -1\n"),
    list(lmx_objects, opt(eqorder = 7L), "Option eqorder must be an equation-ordering method from 0 to 6, not 7\n"),
    # NULL with the warning "Failed to properly form design for fa(env, 1):geno", soft or hard.
    list(rc_fa_two_of_four, identity, "Data column env holds the value 4, which is no code of the 2 levels of fa(env, 1)\n"),
    list(rc_fa_two_of_four, opt(fail = "hard"),
         "Data column env holds the value 4, which is no code of the 2 levels of fa(env, 1)\n"))
  for (k in seq_along(cases)) {
    o <- cases[[k]][[2]](cases[[k]][[1]]())
    expect_identical(lmx_error(capture.output(lmx_main(o))), cases[[k]][[3]], info = k)
  }
})

test_that("a fit the engine stops without a message ends in an R error, never in NULL", {
  # A uni() factor met on more records than it has levels: the design step stops with its fault
  # flag alone.
  o <- lmx_objects()
  attr(o$data, "model.terms")$fixed$Vars$Site[c("Fun", "uid")] <- list("uni", 0L)
  for (fail in c("soft", "hard")) {
    o$opts$fail <- fail
    expect_identical(lmx_error(lmx_main(o)), "The engine reported a failure without a message", info = fail)
  }
})
