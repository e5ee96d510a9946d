# Residual sections as the R front end writes them for a variance (and a structure) per level of a
# factor: one section per level of `site`, in the order of the records (sorted by site), each with
# its own variance "<site>_<level>!R" and the dimensions `dims(rows, section)` gives over the
# section's own records (rows: their numbers in the data; section: the section's name).
lmx_site_sections <- function(d, site, dims, nested = NULL) {
  f <- d[[site]]
  sections <- lapply(levels(f), function(l) {
    sec <- paste0(site, "_", l)
    rows <- which(f == l)
    c(list(list(model = "idv", size = length(rows), initial = setNames(1, paste0(sec, "!R")), tgamma = "V",
                con = "P")),
      dims(rows, sec))
  })
  names(sections) <- paste0(site, "_", levels(f))
  attr(sections, "conditioning.factor") <- site
  if (!is.null(nested)) attr(sections, "nested") <- nested
  sections
}

# A section's dimension over the codes 1..`levels` of data column `f` with variance model `model`:
# its start values `initial` (named; typed R and unconstrained), or none (NA).
lmx_section_dim <- function(f, levels, model = "id", initial = NA) {
  list(facnam = f, model = setNames(model, f), levels = seq_len(levels), uniq = seq_len(levels),
       call = paste0(model, "(", f, ")"), initial = initial, tgamma = rep("R", length(initial)),
       con = rep("U", length(initial)))
}

# Records of sites of the given sizes (sorted by site): "usite" numbers each site's records from
# 1, "g" is a random factor across the sites, the residual spread differs by site.
lmx_site_data <- function(sizes, seed, spread = c(0.6, 1, 1.8, 1.3)) {
  set.seed(seed)
  site <- factor(rep(names(sizes), sizes))
  n <- sum(sizes)
  d <- data.frame(site = site, usite = unlist(lapply(sizes, seq_len), use.names = FALSE),
                  g = factor(sample(1:12, n, TRUE)), x = rnorm(n))
  d$y <- 1 + 0.5 * d$x + rnorm(12)[d$g] + rnorm(n) * spread[as.integer(d$site)]
  d
}

# The six objects of y ~ x with no random term over `d` (carrying lmx_yx_data's attributes) and the
# residual `resid`.
lmx_section_objects <- function(d, resid, ...) {
  d$units <- seq_len(nrow(d))
  list(data = lmx_yx_data(d), known = list(obj = list(), info = list(), mef = list()), resid = resid, G = list(),
       pred = NULL, opts = lmx_options(...))
}

# AR1 correlation matrix of order k.
lmx_ar1_matrix <- function(k, rho) rho^abs(outer(seq_len(k), seq_len(k), "-"))

# The dense REML optimum of y ~ x (design X) with V block-diagonal over the levels of `blocks`,
# V_b = Vof(q, rows of block b) for the parameter vector q: nlminb from q0 to a tight tolerance.
# The log-likelihood includes the -(n - p)/2 log 2pi a fit leaves out.
lmx_dense_block_optimum <- function(y, X, blocks, Vof, q0) {
  negll <- function(q) 0.5 * sum(lmx_block_reml(y, X, blocks, function(idx) Vof(q, idx)))
  op <- nlminb(q0, negll, control = list(rel.tol = 1e-14, x.tol = 1e-12, eval.max = 5000, iter.max = 5000))
  list(par = op$par, loglik = -op$objective - (length(y) - ncol(X)) / 2 * log(2 * pi))
}
