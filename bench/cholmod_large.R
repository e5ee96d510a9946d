# CHOLMOD (R's Matrix: AMD, supernodal) on a large C written by `mme_bench <case> <size> 1 1 <stem>`:
# one analysis with its factorisation, then `repeats` numeric factorisations on the kept analysis,
# each new factor dropped before the next (bench/compare_cholmod.R holds four factors at once, too
# many at 300 000 random-mating animals). Prints the factor's stored values and its widest
# supernode. Not part of CI.
#
#   Rscript bench/cholmod_large.R <stem> [repeats]
suppressPackageStartupMessages(library(Matrix))
a <- commandArgs(trailingOnly = TRUE); stem <- a[1]; reps <- if (length(a) > 1) as.integer(a[2]) else 2L
con <- file(paste0(stem, ".cmat"), "rb")
n <- readBin(con, "integer", 1, size = 4)
nnz <- readBin(con, "integer", 1, size = 8)
i <- readBin(con, "integer", nnz, size = 4)
j <- readBin(con, "integer", nnz, size = 4)
x <- readBin(con, "double", nnz, size = 8)
close(con)
C <- as(sparseMatrix(i = i, j = j, x = x, dims = c(n, n), symmetric = TRUE, index1 = TRUE), "CsparseMatrix")
rm(i, j, x); invisible(gc())
cpu_of <- function(t) t[["user.self"]] + t[["sys.self"]]
ta <- system.time(Ls <- Cholesky(C, perm = TRUE, super = TRUE))
cat(sprintf("analyse_and_factor wall=%.2f cpu=%.2f\n", ta[["elapsed"]], cpu_of(ta)))
for (r in seq_len(reps)) {
  t <- system.time(Lu <- update(Ls, C))
  cat(sprintf("numeric wall=%.2f cpu=%.2f\n", t[["elapsed"]], cpu_of(t)))
  ld <- 2 * as.numeric(determinant(Lu, sqrt = TRUE)$modulus)
  rm(Lu); invisible(gc())
}
cat(sprintf("logdet=%.10g supernodal_x=%.0f widest_supernode=%d\n", ld, length(Ls@x), max(diff(Ls@super))))
