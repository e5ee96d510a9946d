# The parameter list of ainverse for a pedigree given as the sire and dam codes of each animal;
# `...` replaces entries.
lmx_ainverse_par <- function(p1, p2, ...) {
  par <- list(nan = length(p1), groups = 0L, groupOffset = 0, fmode = 0L, xlink = 0L, method = 0L,
              selfing = 0, ibl = 0L, inBreed = 0, mgs = 0L, debug = 0L,
              pmat = as.integer(rbind(p1, p2)), fgsx = rep(0, length(p1)))
  extra <- list(...)
  par[names(extra)] <- extra
  par
}
