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

# Two crossed factors whose factor fills: the absorber's supernodes, pair and single-pivot updates
# and the inverse pass's nodes carry enough work to share among threads. Fitted in a fresh R
# process whose run time allows four threads (this one may have been started with one), there on
# one thread, on four, and on four asked for in a forked child.
test_that("a crossed fit whose factor fills gives the same fit on four threads and in a forked child", {
  helpers <- normalizePath(list.files(".", "^helper-.*\\.R$", full.names = TRUE))
  out <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(out, script)))
  writeLines(c(
    sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(lumexa))",
    sprintf("for (h in %s) source(h)", paste(deparse(helpers), collapse = "")),
    "set.seed(5)",
    "n <- 9000L",
    "s <- sample.int(320L, n, TRUE); d <- sample.int(220L, n, TRUE)",
    "df <- data.frame(y = rnorm(320, sd = 0.6)[s] + rnorm(220, sd = 0.8)[d] + rnorm(n),",
    "                 x = factor(sample(1:3, n, TRUE)), s = factor(s), d = factor(d))",
    "fit <- function(threads) {",
    "  o <- lmx_model(df, y ~ x, ~ s + d, workspace = 2e7)",
    "  o$opts$threads <- threads",
    "  r <- lmx_main(o)",
    "  r[c('converge', 'loglik', 'vparameters', 'sigma2', 'max_num_threads')]",
    "}",
    "one <- fit(1L); four <- fit(4L)",
    "child <- lmx_in_children(4L, fit)[[1]]",
    sprintf("saveRDS(list(one = one, four = four, child = child), %s)", deparse(out))),
    script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE, stderr = FALSE,
                    env = c("OMP_NUM_THREADS=4", "OPENBLAS_NUM_THREADS=1"))
  expect_identical(status, 0L)
  r <- readRDS(out)
  expect_identical(r$one$max_num_threads, 1L)
  expect_identical(r$four$max_num_threads, 4L)
  same_fit(r$one, r$four, "threads 1 and 4")
  expect_false(is.null(r$child), label = "child with threads 4 hung or died:")
  expect_true(is.na(r$child$error), label = r$child$error)
  same_fit(r$one, r$child$value, "child with threads 4")
  expect_identical(r$child$value$max_num_threads, 1L)
})
