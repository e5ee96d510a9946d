# What the engine prints goes to R's console, so R's capture.output() and sink() see every line
# and nothing reaches the process's standard output behind R's back. Each fit runs in a child R,
# whose standard output shows what went past R.

console_fit <- c(
  "set.seed(11); n <- 60",
  "df <- data.frame(A = factor(sample(1:6, n, TRUE)), B = factor(sample(1:5, n, TRUE)), x = rnorm(n))",
  "df$y <- df$x + rnorm(n)",
  "o <- lmx_model(df, y ~ x, ~ A + B, debug = 1L, maxit = 2L)")

# The lines a child printed between its markers.
between_marks <- function(out) {
  first <- match("BEGIN", out)
  last <- match("END", out)
  expect_false(is.na(first) || is.na(last))
  out[seq_len(last - first - 1) + first]
}

test_that("a fit's debug listing is all in capture.output, none of it on standard output", {
  kept <- tempfile(fileext = ".txt")
  on.exit(unlink(kept))
  plain <- between_marks(lmx_rscript(c(console_fit, "cat('BEGIN\\n')", "fit <- lmx_main(o)", "cat('END\\n')"),
                                     stderr = FALSE))
  captured_run <- lmx_rscript(c(console_fit, "cat('BEGIN\\n')",
                                "out <- capture.output(fit <- lmx_main(o))",
                                "cat('END\\n')", sprintf("writeLines(out, '%s')", kept)), stderr = FALSE)
  # The engine's own labelled lines, not only the interface's print of the records.
  for (label in c(" SOLUT ", "LogL ", " Score ", "X'WV Absorbed ")) {
    expect_true(any(startsWith(plain, label)), label = label)
  }
  expect_identical(between_marks(captured_run), character(0))
  # Line for line the same, but for the clock readings of the timing lines.
  untimed <- function(x) ifelse(startsWith(x, " >> >>"), gsub("[0-9.]+", "#", x), x)
  expect_identical(untimed(readLines(kept)), untimed(plain))
})

test_that("sink() takes the listing to a file, and a fit without debug prints nothing", {
  sunk <- tempfile(fileext = ".txt")
  on.exit(unlink(sunk))
  out <- lmx_rscript(c(console_fit, "cat('BEGIN\\n')", sprintf("sink('%s')", sunk), "fit <- lmx_main(o)", "sink()",
                       "o$opts$debug <- 0L", "quiet <- capture.output(fit0 <- lmx_main(o))",
                       "cat('END\\n')", "cat(length(quiet), fit0$ifault, '\\n')"), stderr = FALSE)
  expect_identical(between_marks(out), character(0))
  expect_identical(out[length(out)], "0 0 ")
  listing <- readLines(sunk)
  expect_true(any(startsWith(listing, " SOLUT ")))
  expect_true(any(startsWith(listing, "LogL ")))
})
