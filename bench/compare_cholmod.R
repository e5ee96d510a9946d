# Fill and factorisation time of CHOLMOD (through Matrix::Cholesky) on a coefficient matrix
# written by mme_bench: fill under AMD and under the engine's own elimination order, and the
# numeric factorisation time (supernodal, AMD order; symbolic analysis excluded).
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
t_num <- min(sapply(1:3, function(k) system.time(update(Ls, C))[["elapsed"]]))
# CPU seconds of one factorisation (a loaded machine inflates the wall clock, not these).
cpu_of <- function(t) t[["user.self"]] + t[["sys.self"]]
t_cpu <- min(sapply(1:3, function(k) cpu_of(system.time(update(Ls, C)))))
t_full <- min(sapply(1:3, function(k) system.time(Cholesky(C, perm = TRUE, super = TRUE))[["elapsed"]]))
cat(sprintf("cholmod amd_nnz=%.0f ours_nnz=%.0f numeric_s=%.3f numeric_cpu_s=%.3f analyse_and_factor_s=%.3f logdet=%.10g\n",
            nnz_of(amd), nnz_of(ours), t_num, t_cpu, t_full, 2 * as.numeric(determinant(Ls, sqrt = TRUE)$modulus)))
