# A fixed set of small, different fits for the tests that a fit's result does not depend on what
# ran before it: reduced-rank and factor-analytic terms from near and far starts, a GLMM, a
# spatial residual, an unstructured matrix, a prediction request and a Kenward-Roger request.
# Self-contained, so that a fresh R process can source the helpers and run any of them.

lmx_state_met_data <- function() {
  set.seed(31)
  ne <- 4
  ng <- 24
  L <- matrix(c(0.9, 0.6, 1.1, 0.7), ne)
  d <- expand.grid(rep = 1:2, geno = factor(sprintf("G%02d", seq_len(ng))), env = factor(paste0("E", seq_len(ne))))
  u <- L %*% matrix(rnorm(ng), 1) + matrix(rnorm(ne * ng, sd = 0.5), ne)
  d$y <- 10 + as.integer(d$env) + u[cbind(as.integer(d$env), as.integer(d$geno))] + rnorm(nrow(d), sd = 0.7)
  d$rep <- NULL
  d[sample(nrow(d), 150), ]
}

lmx_state_cases <- function() {
  met <- lmx_state_met_data()
  rr <- function(start) lmx_fa_term_model(met, y ~ env, "env", "geno", 1, rep(0, 4), matrix(start, 4, 1),
                                          con_psi = rep("F", 4), fun = "rr", extra = 20L, maxit = 100L,
                                          workspace = 2e6, pworkspace = 2e6)
  set.seed(7)
  sl <- data.frame(g = factor(rep(1:12, each = 8)), x = round(runif(96, 0, 5), 1))
  sl$y <- 3 + 0.5 * sl$x + rnorm(12, sd = 1.5)[sl$g] + rnorm(12, sd = 0.4)[sl$g] * sl$x + rnorm(96)
  set.seed(9)
  pd <- expand.grid(rep = 1:3, B = factor(c("b1", "b2")), A = factor(c("a1", "a2", "a3")))
  pd$Block <- factor(sample(rep(1:6, length.out = nrow(pd))))
  pd$x <- round(rnorm(nrow(pd)), 2)
  pd$y <- 10 + as.integer(pd$A) + 0.8 * pd$x + rnorm(6, sd = 1.5)[pd$Block] + rnorm(nrow(pd))
  set.seed(11)
  gd <- data.frame(Block = factor(rep(1:12, each = 6)), x = runif(72))
  gd$tot <- sample(5:10, 72, TRUE)
  gd$yb <- rbinom(72, gd$tot, plogis(-0.3 + gd$x + rnorm(12, sd = 0.8)[gd$Block])) / gd$tot
  set.seed(13)
  pos <- sort(runif(30, 0, 10))
  sd <- data.frame(pos = pos, pos2 = 0, x = rnorm(30))
  sd$y <- 1 + 0.5 * sd$x + drop(t(chol(exp(-abs(outer(pos, pos, "-")) / 1.5))) %*% rnorm(30))
  list(
    rr_near = function() rr(0.5),
    rr_far = function() rr(1e8),
    fa = function() lmx_fa_term_model(met, y ~ env, "env", "geno", 1, rep(0.5, 4), matrix(0.5, 4, 1), extra = 10L,
                                      maxit = 100L, workspace = 2e6, pworkspace = 2e6),
    glmm = function() lmx_glm_model(gd, yb ~ x, ~ Block, "binomial", "logit", total = "tot", extra = 3L),
    spatial = function() lmx_spatial_objects(sd, "exp", c("pos!pow" = 0.5), extra = 10L),
    us = function() lmx_group_model(sl, y ~ x, c("g", "g:x"),
                                    list(lmx_us_component(diag(2) * 0.1), lmx_id_component(sl, "g")), extra = 5L),
    predict = function() {
      o <- lmx_model(pd, y ~ A * B + x, ~ Block, extra = 5L)
      o$pred <- list(classify = "A", vcov = 1L, sed = 1L, parallel = 0L, aliased = 0L, direct = 0L)
      o
    },
    kr = function() lmx_model(pd, y ~ A + B + x, ~ Block, denDF = 6L, extra = 5L))
}

# The fit of one case with its warnings kept.
lmx_state_fit <- function(name) lmx_main_noted(lmx_state_cases()[[name]]())
