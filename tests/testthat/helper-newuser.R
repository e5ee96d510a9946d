# Data sets as a new user brings them, each with the six objects of its model: a split plot with
# missing yields, a two-factor trial with an empty cell, an animal model over a pedigree with
# missing records, a block variance whose optimum is 0, binomial and Poisson GLMMs.

# Oats as a split plot: varieties on whole plots within blocks, nitrogen (a factor) on sub-plots,
# four yields missing.
nu_split_plot <- function(...) {
  d <- as.data.frame(nlme::Oats)
  d <- data.frame(yield = d$yield, V = factor(as.character(d$Variety)), N = factor(d$nitro),
                  B = factor(as.character(d$Block)))
  d$yield[c(5, 17, 40, 66)] <- NA
  list(d = d, o = lmx_model(d, yield ~ V + N + V:N, ~ B + B:V, extra = 10L, maxit = 60L, ...))
}

# Three rates A by four varieties B in six blocks, cell (a3, b2) never sown and two plots lost.
nu_empty_cell <- function(...) {
  set.seed(101)
  d <- expand.grid(rep = 1:3, A = factor(paste0("a", 1:3)), B = factor(paste0("b", 1:4)))
  d <- d[!(d$A == "a3" & d$B == "b2"), ]
  d <- d[-c(4, 20), ]
  d$Block <- factor(d$rep + 3 * (as.integer(d$B) > 2))
  d$y <- 10 + as.integer(d$A) + 0.5 * as.integer(d$B) + rnorm(6)[d$Block] + rnorm(nrow(d))
  d$rep <- NULL
  rownames(d) <- NULL
  list(d = d, o = lmx_model(d, y ~ A + B + A:B, ~ Block, extra = 10L, maxit = 60L, ...))
}

# Sixty animals, twelve of them founders, some parents unknown; records on the later animals (some
# twice), sex as a fixed effect, eight records without a phenotype. The relationship matrix A is
# built by the tabular method here and given to the fit as the triplets of A^-1 from `ainverse`.
nu_animal <- function(...) {
  set.seed(11)
  n <- 60
  p1 <- p2 <- integer(n)
  for (i in 13:n) {
    p1[i] <- sample(seq_len(i - 1), 1)
    p2[i] <- sample(setdiff(seq_len(i - 1), p1[i]), 1)
  }
  p1[sample(13:n, 6)] <- 0L
  A <- matrix(0, n, n)
  for (i in seq_len(n)) {
    for (j in seq_len(i - 1)) {
      A[i, j] <- A[j, i] <- 0.5 * ((if (p1[i] > 0) A[p1[i], j] else 0) + (if (p2[i] > 0) A[p2[i], j] else 0))
    }
    A[i, i] <- 1 + (if (p1[i] > 0 && p2[i] > 0) 0.5 * A[p1[i], p2[i]] else 0)
  }
  set.seed(12)
  an <- c(13:n, sample(13:n, 20))
  d <- data.frame(animal = factor(an, levels = seq_len(n)), sex = factor(sample(c("F", "M"), length(an), TRUE)))
  u <- drop(t(chol(A)) %*% rnorm(n)) * sqrt(2)
  d$y <- 50 + 3 * (d$sex == "M") + u[an] + rnorm(length(an), sd = 2)
  d$y[sample(nrow(d), 8)] <- NA
  ai <- .Call("ainverse", lmx_ainverse_par(p1, p2), PACKAGE = "lumexa")
  o <- lmx_model(d, y ~ sex, ~ animal, extra = 5L, ...)
  attr(o$data, "model.terms")$random$Vars$animal[c("FunGroup", "Fun")] <- list("vm", "vm")
  o$known <- list(obj = list(ped = unclass(ai)[, 1:3]),
                  info = list(animal = list(singG = "", inverse = 1L, sparse = 1L, kelmoro = 0L,
                                            logdet = attr(ai, "logdet"), geneticGroups = c(0L, 0L), Source = "ped")),
                  mef = list())
  o$G <- list(animal = list(variance = list(model = "vm", size = n, initial = NA),
                            animal = list(initial = c(animal = 0.1), tgamma = "G", con = "P")))
  list(d = d, o = o, A = A)
}

# Four treatments in six blocks whose REML block variance is 0 (lme4 calls the fit singular).
nu_zero_block <- function(...) {
  set.seed(1)
  d <- data.frame(Block = factor(rep(1:6, each = 4)), T = factor(rep(1:4, 6)))
  d$y <- 5 + as.integer(d$T) + rnorm(24)
  list(d = d, o = lmx_model(d, y ~ T, ~ Block, extra = 5L, ...))
}

# lme4's cbpp (new cases of disease among the cattle of 15 herds over four periods) as proportions
# with the herd sizes as totals.
nu_cbpp <- function(...) {
  d <- lme4::cbpp
  d <- data.frame(p = d$incidence / d$size, size = d$size, period = factor(as.character(d$period)),
                  herd = factor(as.character(d$herd)))
  list(d = d, o = lmx_glm_model(d, p ~ period, ~ herd, "binomial", "logit", total = "size", extra = 4L, ...))
}

# Insect counts on 36 plots of three sprays in twelve fields.
nu_counts <- function(...) {
  set.seed(23)
  d <- data.frame(field = factor(rep(1:12, each = 3)), spray = factor(rep(c("S1", "S2", "S3"), 12)))
  d$count <- rpois(36, exp(1.5 + c(0, -0.4, 0.3)[d$spray] + rnorm(12, sd = 0.5)[d$field]))
  list(d = d, o = lmx_glm_model(d, count ~ spray, ~ field, "poisson", "log", extra = 4L, ...))
}

nu_scenarios <- function() {
  list(split_plot = nu_split_plot, empty_cell = nu_empty_cell, animal = nu_animal, zero_block = nu_zero_block,
       cbpp = nu_cbpp, counts = nu_counts)
}

# The REML log-likelihood of y = X b + e, var(e) = V, with the constant lme4 uses.
nu_reml <- function(y, X, V) {
  Vi <- solve(V)
  XVX <- crossprod(X, Vi %*% X)
  r <- y - X %*% solve(XVX, crossprod(X, Vi %*% y))
  -0.5 * (as.numeric(determinant(V)$modulus) + as.numeric(determinant(XVX)$modulus) + drop(crossprod(r, Vi %*% r)) +
            (length(y) - ncol(X)) * log(2 * pi))
}

# The fit's log-likelihood on lme4's scale.
nu_loglik <- function(fit) fit$loglik - fit$nedf / 2 * log(2 * pi)
