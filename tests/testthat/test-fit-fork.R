# Fits honour the "threads" option and a fit in a child forked after fits in this process (what
# parallel::mclapply over models does) ends with the same result. The OpenMP run time's thread
# pool does not survive a fork, so a forked child fits on its own thread.

# A random factor with a known relationship matrix of order 120: its inversion runs the parallel
# pivot updates (from order 100 on), so a fit with two threads opens a team.
fork_objects <- function(threads, q = 120L) {
  o <- lmx_objects(n = 2L * q, seed = 11)
  o$data$Block <- factor(rep(seq_len(q), each = 2))
  o$data$y <- o$data$y + rep(rnorm(q), each = 2)
  attr(o$data, "model.terms")$random$Vars$Block$Lvls <- levels(o$data$Block)
  attr(o$data, "model.terms")$random$Vars$Block$FunGroup <- "vm"
  attr(o$data, "model.terms")$random$Vars$Block$Fun <- "vm"
  # An AR(1) correlation: positive definite, and built without the BLAS.
  K <- 0.6^abs(outer(seq_len(q), seq_len(q), "-"))
  o$known <- list(obj = list(K = K),
                  info = list(Block = list(singG = "", inverse = 0L, sparse = 0L, kelmoro = 0L,
                                           logdet = NA_real_, geneticGroups = c(0L, 0L), Source = "K")),
                  mef = list())
  o$G <- list(Block = list(variance = list(model = "vm", size = q, initial = NA),
                           Block = list(initial = c(Block = 0.5), tgamma = "G", con = "P")))
  o$opts$threads <- threads
  # The optimised BLAS, whose teams the run time's default thread count sizes.
  o$opts$use.blas <- "optimised"
  o
}

same_fit <- function(a, b, label) {
  expect_identical(a$converge, 1L, label = label)
  expect_identical(b$converge, 1L, label = label)
  expect_equal(b$loglik, a$loglik, tolerance = 1e-10, label = label)
  expect_equal(b$vparameters, a$vparameters, tolerance = 1e-8, label = label)
  expect_equal(b$sigma2, a$sigma2, tolerance = 1e-8, label = label)
}

test_that("fits honour the threads option and fit again in forked children", {
  before <- lmx_process_threads()
  one <- lmx_main(fork_objects(1L))
  expect_identical(one$max_num_threads, 1L)
  # A one-thread fit starts no thread, neither its own nor the BLAS's.
  expect_identical(lmx_process_threads(), before)

  two <- lmx_main(fork_objects(2L))
  expect_true(two$max_num_threads %in% 1:2)
  if (parallel::detectCores() >= 2 && !nzchar(Sys.getenv("OMP_NUM_THREADS")))
    expect_identical(two$max_num_threads, 2L)
  # Nothing in this process ran an OpenMP team before (keep this test first in the file): the
  # pool left behind holds the option's team, not the run time's default.
  expect_identical(lmx_process_threads() - before, two$max_num_threads - 1L)
  same_fit(one, two, "threads 1 and 2")

  # The children are forked after both fits, the run time's pool already started.
  runs <- lmx_in_children(1:2, function(threads) lmx_main(fork_objects(threads)))
  for (threads in 1:2) {
    r <- runs[[threads]]
    expect_false(is.null(r), label = paste("child with threads", threads, "hung or died:"))
    if (is.null(r)) next
    expect_true(is.na(r$error), label = r$error)
    same_fit(if (threads == 1L) one else two, r$value, paste("child with threads", threads))
    # A forked child runs everything on its own thread.
    expect_identical(r$value$max_num_threads, 1L)
  }
})
