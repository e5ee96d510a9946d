# Seeded fuzz of the six R objects of zl_main (helper-fuzz.R): malformed variants of good models
# over every structure, family and request, each batch in a forked child under a time and a memory
# limit. No variant may crash the process, hang, outgrow the limit, come back as a converged fit
# with a non-finite log-likelihood or sigma2, return a result holding NaN without a warning, change
# the answer of the good fit run after it, or give another answer when repeated. LUMEXA_FUZZ_COUNT
# raises the number of variants per base model (bench/fuzz_sweep.R runs thousands).

test_that("malformed objects never crash, hang, outgrow their bound, return NaN unannounced or leave state behind", {
  skip_on_os("windows")
  count <- as.integer(Sys.getenv("LUMEXA_FUZZ_COUNT", "16"))
  bases <- fuzz_bases()
  variants <- fuzz_variants(bases, count)
  outcome <- fuzz_run(variants, bases)
  labels <- vapply(variants, `[[`, "", "label")
  expect_identical(paste0(outcome, ": ", labels)[!outcome %in% fuzz_sound], character(0))
  # The variants reach both refusals and fits.
  expect_gt(sum(outcome == "refused"), length(variants) / 4)
  expect_gt(sum(startsWith(outcome, "converged")), length(bases))
})

test_that("the malformations a new user's objects showed are refused, or end soundly, by the same rules", {
  skip_on_os("windows")
  bases <- fuzz_bases()
  variants <- fuzz_targeted(bases)
  outcome <- fuzz_run(variants, bases)
  labels <- vapply(variants, `[[`, "", "label")
  must <- vapply(variants, `[[`, "", "must")
  expect_identical(paste0(outcome, ": ", labels)[!outcome %in% fuzz_sound], character(0))
  expect_identical(paste0(outcome, ": ", labels)[must == "refused" & outcome != "refused"], character(0))
})

test_that("a good model's answer does not depend on the fits run before it", {
  skip_on_os("windows")
  bases <- fuzz_bases()
  refs <- fuzz_base_refs(bases)
  for (seed in 1:2) expect_identical(fuzz_order_faults(bases, refs, seed), character(0), label = paste("order", seed))
})

test_that("mixed good and bad calls keep the process's memory flat", {
  rss_kb <- function() {
    status <- readLines("/proc/self/status")
    as.numeric(sub("^VmRSS:\\s+(\\d+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE)))
  }
  skip_if_not(file.exists("/proc/self/status"))
  bases <- fuzz_bases()
  m <- bases$main
  # Calls that end in the layer, in the engine's set-up, or fit: all known to end quickly.
  bad <- list(
    function(o) { o$data$y[3] <- Inf; o },
    function(o) { o$resid <- structure(list(), conditioning.factor = ""); o },
    function(o) { o$opts$workspace <- 100; o },
    function(o) { o$opts$maxit <- NA_integer_; o },
    function(o) { attr(o$data, "model.terms")$random$Vars$Block$Lvls <- "1"; o },
    function(o) { o$known$info <- list(x = 1); o$known$obj <- list(K = diag(2)); o })
  mixed <- c(bases, lapply(bad, function(f) f(m)))
  calls <- function(k) for (i in seq_len(k)) lmx_error(suppressWarnings(lmx_main(mixed[[1 + i %% length(mixed)]])))
  calls(100)
  invisible(gc())
  before <- rss_kb()
  calls(200)
  invisible(gc())
  expect_lt(rss_kb() - before, 20000)
})
