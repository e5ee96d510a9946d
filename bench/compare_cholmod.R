# Fill and factorisation time of CHOLMOD (through Matrix::Cholesky) on a coefficient matrix
# written by mme_bench: fill under AMD and under the engine's own elimination order, and the
# numeric factorisation time (supernodal, AMD order; symbolic analysis excluded: `update(Ls, C)`).
#
#   Rscript bench/compare_cholmod.R <stem>
suppressPackageStartupMessages(library(Matrix))
stem <- commandArgs(trailingOnly = TRUE)[1]
con <- file(paste0(stem, ".cmat"), "rb")
n <- readBin(con, "integer", 1, size = 4)
nnz <- readBin(con, "integer", 1, size = 8)
i <- readBin(con, "integer", nnz, size = 4)
j <- readBin(con, "integer", nnz, size = 4)
x <- readBin(con, "double", nnz, size = 8)
close(con)
C <- sparseMatrix(i = i, j = j, x = x, dims = c(n, n), symmetric = TRUE, index1 = TRUE)
C <- as(C, "CsparseMatrix")
ord <- readBin(paste0(stem, ".order"), "integer", n, size = 4)
nnz_of <- function(L) length(as(L, "CsparseMatrix")@x)
amd <- Cholesky(C, perm = TRUE, super = FALSE, LDL = FALSE)
# Our order: first eliminated first.
ours <- Cholesky(C[ord, ord], perm = FALSE, super = FALSE, LDL = FALSE)
Ls <- Cholesky(C, perm = TRUE, super = TRUE)
# One numeric factorisation on the kept analysis; wall and CPU seconds come from the same calls
# (the fastest of five by each clock: each call allocates a fresh factor, whose first touches
# wander on a loaded machine). A fresh analysis and factorisation is timed on a copy stripped of
# cached factors: Cholesky() on a matrix that already carries its factor returns a copy of it and
# factorises nothing.
cpu_of <- function(t) t[["user.self"]] + t[["sys.self"]]
times_of <- function(f, k = 3) {
  t <- sapply(seq_len(k), function(r) { s <- system.time(f()); c(s[["elapsed"]], cpu_of(s)) })
  c(wall = min(t[1, ]), cpu = min(t[2, ]))
}
num <- times_of(function() update(Ls, C), 5)
fresh <- function() {
  Cx <- C
  Cx@factors <- list()
  Cholesky(Cx, perm = TRUE, super = TRUE)
}
full <- times_of(fresh, 1)
Lu <- update(Ls, C)
cat(sprintf("cholmod amd_nnz=%.0f ours_nnz=%.0f numeric_s=%.3f numeric_cpu_s=%.3f analyse_and_factor_s=%.3f logdet=%.10g\n",
            nnz_of(amd), nnz_of(ours), num[["wall"]], num[["cpu"]], full[["wall"]],
            2 * as.numeric(determinant(Lu, sqrt = TRUE)$modulus)))
