# A fit's result depends on its call alone: the same fits run in different orders in one process,
# and each run first in a fresh R process, give identical bits. What the engine keeps outside a
# fit (the update's step memory, module stores, GLM and random-number scratch) must not leak from
# one fit into the next.

# Each case run first in a fresh R process (a forked child would inherit this process's state).
state_fresh_fits <- function(names) {
  helpers <- normalizePath(list.files(".", "^helper-.*\\.R$", full.names = TRUE))
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  lapply(names, function(n) {
    code <- c(sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
              "suppressPackageStartupMessages(library(lumexa))",
              sprintf("for (h in %s) source(h)", paste(deparse(helpers), collapse = "")),
              sprintf("invisible(capture.output(fit <- lmx_state_fit(%s)))", deparse(n)),
              sprintf("saveRDS(fit, %s)", deparse(out)))
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script), add = TRUE)
    writeLines(code, script)
    status <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE, stderr = FALSE)
    expect_identical(status, 0L, label = paste("fresh process for", n))
    readRDS(out)
  })
}

test_that("the same fit gives the same bits whatever ran before it, in this process or a fresh one", {
  cases <- names(lmx_state_cases())
  fresh <- setNames(state_fresh_fits(cases), cases)
  orders <- list(cases, rev(cases),
                 c("rr_far", "rr_near", "glmm", "rr_near", "kr", "fa", "rr_far", "spatial", "us", "predict", "us"))
  for (ord in orders) {
    for (n in ord) {
      invisible(capture.output(fit <- lmx_state_fit(n)))
      expect_identical(fit, fresh[[n]], label = paste(n, "after", paste(ord[seq_len(match(n, ord) - 1)], collapse = ", ")))
    }
  }
  # The fixtures do what they are there for: converged fits, the prediction and KR outputs.
  expect_true(all(vapply(fresh[setdiff(cases, "rr_far")], function(f) f$converge, 0L) == 1L))
  expect_false(is.null(fresh$predict$predictions))
  expect_true("denDF" %in% colnames(fresh$kr$aov))
})
