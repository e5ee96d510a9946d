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

# Yields of one variety trial over four sites of 30, 20, 12 and 3 plots, each site with a residual
# variance of its own (one residual section per site, the plots sorted by site), eight seed lots as
# a random term, a covariate x. `unit` scales the yields; the sections start at unit^2 and the seed
# lots at `lot_start` (as the lots would start on yields of unit 1).
nu_sites <- function(unit = 1, lot_start = 0.1) {
  set.seed(21)
  d <- data.frame(site = factor(rep(c("s1", "s2", "s3", "s4"), c(30, 20, 12, 3))), x = rnorm(65))
  d$lot <- factor(sample(1:8, 65, TRUE))
  d$y <- unit * (1 + 0.5 * d$x + rnorm(8)[d$lot] * 0.7 + rnorm(65) * c(0.5, 1, 2, 0.8)[d$site])
  o <- lmx_model(d, y ~ x + site, ~ lot, extra = 5L, maxit = 60L)
  o$resid <- lmx_residual_sections(d, "site")
  for (s in seq_along(o$resid)) o$resid[[s]][[1]]$initial[] <- unit^2
  o$G$lot$variance$initial[] <- lot_start
  list(d = d, o = o)
}

# Six varieties on an 8 x 6 field, five plots lost: an AR1 x AR1 residual over rows and columns and
# a nugget (plot as a random term), the missing plots kept in the grid. The solutions are those of
# the last iteration's parameters, a step behind the reported ones: the extra iterations close the
# gap, to which the BLUPs of the small nugget are the most sensitive.
nu_field <- function() {
  set.seed(15)
  nr <- 8
  nc <- 6
  d <- data.frame(row = rep(seq_len(nr), each = nc), col = rep(seq_len(nc), nr))
  d$var <- factor(sample(rep(paste0("v", 1:6), 8)))
  d$plot <- factor(seq_len(nr * nc))
  d$y <- 10 + 0.3 * as.integer(d$var) + drop(t(chol(kronecker(nu_ar1(nr, 0.6), nu_ar1(nc, 0.4)))) %*% rnorm(nr * nc)) +
    rnorm(nr * nc, sd = 0.6)
  miss <- c(3, 17, 18, 30, 41)
  d$y[miss] <- NA
  o <- lmx_model(d, y ~ var, ~ plot, extra = 20L, maxit = 80L)
  dim_entry <- function(f) {
    lv <- seq_len(max(d[[f]]))
    list(facnam = f, model = setNames("ar1", f), levels = lv, uniq = lv, call = paste0("ar1(", f, ")"),
         initial = setNames(0.1, paste0(f, "!cor")), tgamma = "R", con = "U")
  }
  o$resid$units <- c(o$resid$units[1], list(dim_entry("row"), dim_entry("col")))
  list(d = d, o = o, miss = miss, nr = nr, nc = nc)
}

nu_ar1 <- function(k, rho) rho^abs(outer(seq_len(k), seq_len(k), "-"))

# Two traits on 48 animals in 12 pens, 30 % of the second trait missing, in units `unit` (one per
# trait): pens and residuals each with an unstructured matrix across the traits, started at half
# the covariance of the complete records. Y, X, Z and groups as lmx_mv_dense_reml takes them.
nu_two_traits <- function(unit = c(1, 1)) {
  set.seed(5)
  nb <- 12
  n <- 48
  pen <- factor(rep(seq_len(nb), each = 4))
  u <- matrix(rnorm(nb * 2), nb) %*% chol(matrix(c(1, 0.5, 0.5, 0.8), 2))
  e <- matrix(rnorm(n * 2), n) %*% chol(matrix(c(1, 0.3, 0.3, 0.6), 2))
  Y <- cbind(1 + u[pen, 1] + e[, 1], 2 + u[pen, 2] + e[, 2])
  Y[sample(n, round(0.3 * n)), 2] <- NA
  Y <- sweep(Y, 2, unit, "*")
  Z <- matrix(0, 2 * n, 2 * nb)
  for (i in seq_len(n)) for (t in 1:2) Z[(i - 1) * 2 + t, (as.integer(pen[i]) - 1) * 2 + t] <- 1
  start <- cov(Y, use = "complete") / 2
  o <- lmx_mv_model(data.frame(y1 = Y[, 1], y2 = Y[, 2], pen = pen), c("y1", "y2"), R = start, random = list(pen = start),
                    extra = 5L, maxit = 60L)
  list(o = o, Y = Y, X = kronecker(matrix(1, n, 1), diag(2)), Z = Z, groups = pen)
}

# New cases of a disease among the cattle of 15 herds over four periods, the herd sizes as totals
# and the log of the size against its median as an offset of the logit.
nu_herds <- function() {
  set.seed(31)
  d <- data.frame(herd = factor(rep(1:15, each = 4)), period = factor(rep(1:4, 15)))
  d$size <- sample(5:30, 60, TRUE)
  d$off <- log(d$size / 15)
  eta <- -1.2 + c(0, -0.5, -0.9, -1.1)[d$period] + rnorm(15, sd = 0.7)[d$herd] + d$off
  d$p <- rbinom(60, d$size, plogis(eta)) / d$size
  list(d = d, o = lmx_glm_model(d, p ~ period, ~ herd, "binomial", "logit", total = "size", offset = "off", extra = 4L))
}

# Rare insects on 80 plots of four sprays in 20 fields: three counts in four are 0, and spray S4
# finds one insect in all (with `none`, not one).
nu_rare_counts <- function(none = FALSE) {
  set.seed(41)
  d <- data.frame(field = factor(rep(1:20, each = 4)), spray = factor(rep(c("S1", "S2", "S3", "S4"), 20)))
  d$count <- rpois(80, exp(-1.5 + c(0, -1, 0.5, -2)[d$spray] + rnorm(20, sd = 0.8)[d$field]))
  if (!none) d$count[d$spray == "S4"][1] <- 1L
  list(d = d, o = lmx_glm_model(d, count ~ spray, ~ field, "poisson", "log", extra = 4L))
}

# Five treatments in eight blocks whose plots carry weights from 1e-3 to 1e3 (the inverse of their
# error variances).
nu_weighted <- function() {
  set.seed(3)
  d <- data.frame(B = factor(rep(1:8, each = 5)), T = factor(rep(1:5, 8)))
  d$w <- 10^runif(40, -3, 3)
  d$y <- 3 + as.integer(d$T) + rnorm(8)[d$B] + rnorm(40) / sqrt(d$w)
  o <- lmx_model(d, y ~ T, ~ B, extra = 5L, maxit = 60L)
  attr(o$data, "Weights.col") <- c(w = which(names(o$data) == "w"))
  list(d = d, o = o)
}

# 10 000 cows with one or two records each, three herds-of-origin as a fixed factor, cow as a random
# term.
nu_many_levels <- function() {
  set.seed(51)
  nl <- 10000
  k <- sample(1:2, nl, TRUE)
  d <- data.frame(cow = factor(rep(seq_len(nl), k)), H = factor(sample(c("a", "b", "c"), sum(k), TRUE)))
  d$y <- 5 + as.integer(d$H) + rnorm(nl, sd = 0.8)[d$cow] + rnorm(nrow(d))
  list(d = d, o = lmx_model(d, y ~ H, ~ cow, extra = 5L, maxit = 60L))
}

# The REML optimum of y = X b + Z u + e with one random factor g whose blocks are small:
# V = s2 (I + gamma Z Z') block by level of g, s2 profiled, gamma by `optimize`. Returns the
# log-likelihood with lme4's constant, gamma, s2, b and its covariance.
nu_block_reml <- function(y, X, g) {
  g <- factor(g)
  nb <- tabulate(g)
  p <- ncol(X)
  at <- function(gam) {
    c <- gam / (1 + gam * nb)  # H_b^-1 = I - c_b 11'
    sX <- rowsum(X, g)
    sy <- as.vector(rowsum(y, g))
    XHX <- crossprod(X) - crossprod(sX, c * sX)
    XHy <- crossprod(X, y) - crossprod(sX, c * sy)
    b <- solve(XHX, XHy)
    r <- y - drop(X %*% b)
    sr <- as.vector(rowsum(r, g))
    rHr <- sum(r^2) - sum(c * sr^2)
    n <- length(y)
    s2 <- rHr / (n - p)
    ld <- sum(log(1 + gam * nb)) + as.numeric(determinant(XHX)$modulus)
    list(negll = 0.5 * ((n - p) * log(s2) + ld + (n - p) * (1 + log(2 * pi))), s2 = s2, b = drop(b),
         vb = s2 * solve(XHX))
  }
  lg <- optimize(function(l) at(exp(l))$negll, c(-10, 5), tol = 1e-12)$minimum
  r <- at(exp(lg))
  c(list(loglik = -r$negll, gamma = exp(lg)), r[c("s2", "b", "vb")])
}
