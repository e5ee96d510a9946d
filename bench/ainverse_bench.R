# A-inverse of a pedigree of 1 000 000 animals: overlapping generations (parents from the three
# generations before), 500 sires per generation with many mates each (half sibs, inbreeding
# builds up), 5% unknown parents. Goal: seconds, memory linear in the pedigree size. The cost of
# the inbreeding trace grows with the number of ancestors per animal, hence with the number of
# generations: compare 10 generations of 100 000 with 20 of 50 000.
#
#   Rscript bench/ainverse_bench.R [rlib] [animals] [animals per generation]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && nzchar(args[1])) .libPaths(c(args[1], .libPaths()))
n <- if (length(args) >= 2) as.integer(args[2]) else 1000000L
per_gen <- if (length(args) >= 3) as.integer(args[3]) else 100000L
suppressPackageStartupMessages(library(lumexa))

make_pedigree <- function(n, per_gen = 50000L, sires = 500L) {
  set.seed(1)
  gen <- (seq_len(n) - 1L) %/% per_gen
  p1 <- p2 <- integer(n)
  for (g in seq_len(max(gen))) {
    kids <- which(gen == g)
    # Parents come from the last three generations.
    pool <- which(gen < g & gen >= g - 3L)
    males <- sample(pool, min(sires, length(pool)))
    p1[kids] <- sample(males, length(kids), replace = TRUE)
    p2[kids] <- sample(pool, length(kids), replace = TRUE)
    p1[kids][runif(length(kids)) < 0.05] <- 0L
    p2[kids][runif(length(kids)) < 0.05] <- 0L
  }
  list(nan = n, groups = 0L, groupOffset = 0, fmode = 0L, xlink = 0L, method = 0L, selfing = 0,
       ibl = 0L, inBreed = 0, mgs = 0L, debug = 0L, pmat = as.integer(rbind(p1, p2)),
       fgsx = numeric(n))
}

par <- make_pedigree(n, per_gen)
invisible(gc(reset = TRUE))
t <- system.time(res <- .Call("ainverse", par, PACKAGE = "lumexa"))
mem <- gc()
cat(sprintf("animals %d in %d generations, nonzeros %d, mean inbreeding %.5f, logdet %.3f\n", n,
            (n - 1L) %/% per_gen + 1L, nrow(res),
            mean(attr(res, "inbreeding")), attr(res, "logdet")))
cat(sprintf("elapsed %.2f s; R heap peak %.0f MB (%.0f bytes per animal)\n", t[["elapsed"]],
            sum(mem[, ncol(mem)]), sum(mem[, ncol(mem)]) * 2^20 / n))
