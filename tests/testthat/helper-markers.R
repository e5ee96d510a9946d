# The main-road model with a genomic relationship on Block and its marker matrix for marker effects:
# 12 animals, 20 markers (or the matrix M given, one row per Block level, with its "scale"),
# G = s M M' + 0.05 I given as its inverse, the variance ratio held fixed.
lmx_marker_objects <- function(M = NULL) {
  if (is.null(M)) {
    set.seed(3)
    M <- matrix(as.double(rbinom(12 * 20, 2, 0.4)), 12, 20, dimnames = list(NULL, paste0("snp", 1:20)))
    attr(M, "scale") <- 1 / 20
  }
  o <- lmx_objects()
  mt <- attr(o$data, "model.terms")
  mt$random$Vars$Block[c("Fun", "FunGroup")] <- list("vm", "vm")
  attr(o$data, "model.terms") <- mt
  G <- tcrossprod(M) * attr(M, "scale") + diag(0.05, 12)
  o$known <- list(obj = list(K = solve(G)),
                  info = list(Block = list(singG = "", inverse = 1L, sparse = 0L, kelmoro = 0L,
                                           logdet = NA_real_, geneticGroups = c(0L, 0L), Source = "K")),
                  mef = list(effects = "Block", se = 1L, K = M))
  o$G <- list(Block = list(variance = list(model = "vm", size = 12L, initial = NA),
                           Block = list(initial = c(Block = 0.5), tgamma = "G", con = "F")))
  o
}
