# A user interrupt (SIGINT, as Ctrl-C sends) stops a fit with an R error and leaves the session
# able to fit again with the same answers. The fit runs in a forked child (R's own SIGINT handler
# is live there), which is sent SIGINT once the fit has started.

# y ~ service + s + d + ds over crossed factors of 3 000 and 1 100 levels: a fit of a few seconds.
lmx_crossed_objects <- function(records = 20000L) {
  set.seed(2)
  ns <- 3000L; nd <- 1100L; ndept <- 14L
  s <- sample.int(ns, records, replace = TRUE)
  d <- sample.int(nd, records, replace = TRUE)
  dept_of_d <- sample.int(ndept, nd, replace = TRUE)
  service <- factor(sample(0:1, records, TRUE, prob = c(0.6, 0.4)))
  ds <- interaction(factor(dept_of_d[d], levels = seq_len(ndept)), service, sep = "_")
  y <- 3 + 0.1 * (service == "1") + rnorm(ns, sd = 0.3)[s] + rnorm(nd, sd = 0.5)[d] +
    rnorm(nlevels(ds), sd = 0.1)[as.integer(ds)] + rnorm(records, sd = 1.2)
  df <- data.frame(y = y, service = service, s = factor(s, levels = seq_len(ns)),
                   d = factor(d, levels = seq_len(nd)), ds = ds)
  lmx_model(df, y ~ service, ~ s + d + ds, workspace = 3e7)
}

# Runs `first` then `again` in a forked child, sends it SIGINT `delay` seconds after `first` has
# begun, and returns what the child returned: list(first, again), `first` the R error's message.
lmx_interrupted_child <- function(first, again, delay = 0.5, seconds = 120) {
  started <- tempfile("fit-started")
  on.exit(unlink(started))
  job <- parallel::mcparallel({
    file.create(started)
    msg <- tryCatch({ first(); "no error" },
                    error = function(e) conditionMessage(e),
                    interrupt = function(e) "an interrupt outside the fit")
    list(first = msg, again = again())
  }, silent = TRUE)
  deadline <- Sys.time() + seconds
  while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.01)
  Sys.sleep(delay)
  tools::pskill(job$pid, tools::SIGINT)
  res <- NULL
  while (is.null(res) && Sys.time() < deadline) res <- parallel::mccollect(job, wait = FALSE, timeout = 1)
  if (is.null(res)) {
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job, wait = TRUE)
  }
  res[[1]]
}

# The crossed model and its uninterrupted fit, with the seconds that fit took here: a child's fit of
# one thread takes about as long, so a signal a third of that time after it began finds it running.
lmx_crossed <- local({
  o <- lmx_crossed_objects()
  seconds <- system.time(fit <- lmx_main(o))[["elapsed"]]
  list(objects = o, fit = fit, seconds = seconds)
})

test_that("SIGINT stops a fit with an R error, and the next fit gives the same bits", {
  skip_on_os("windows")
  o <- lmx_crossed$objects
  ref <- lmx_crossed$fit
  expect_true(is.list(ref))
  res <- lmx_interrupted_child(function() lmx_main(o), function() lmx_main(o), delay = lmx_crossed$seconds / 3)
  expect_false(is.null(res), info = "the child came back")
  expect_identical(res$first, "Error   : The fit was interrupted by the user")
  expect_identical(res$again, ref)
})

test_that("SIGINT while a user-written variance function runs stops the fit the same way", {
  skip_on_os("windows")
  # y ~ x with a residual id(subject) x own(time): an AR1 written by the user, which waits
  # `lmx_own_wait` seconds (R's own interruptible sleep) before it answers.
  set.seed(21)
  df <- data.frame(subject = rep(1:8, each = 6), time = rep(1:6, 8), x = rnorm(48))
  df$y <- 1 + 0.5 * df$x + rnorm(48)
  df$units <- seq_len(48)
  df <- lmx_yx_data(df)
  entry <- function(f, model) {
    list(facnam = f, model = setNames(model, f), levels = 1:(if (f == "time") 6 else 8),
         uniq = 1:(if (f == "time") 6 else 8), call = paste0(model, "(", f, ")"), initial = NA)
  }
  time <- entry("time", "own")
  time$call <- 'own(time, "lmx_own_slow", 0.1, "R")'
  time$initial <- c("time!cor" = 0.1)
  time$tgamma <- "R"
  time$con <- "U"
  resid <- list(units = list(list(model = "idv", size = 48L, initial = c("units!R" = 1), tgamma = "V", con = "P"),
                             entry("subject", "id"), time))
  attr(resid, "conditioning.factor") <- ""
  o <- list(data = df, known = list(obj = list(), info = list(), mef = list()), resid = resid, G = list(),
            pred = NULL, opts = lmx_options())
  own <- function(order, kappa) {
    Sys.sleep(get("lmx_own_wait", envir = globalenv()))
    t <- abs(outer(seq_len(order), seq_len(order), "-"))
    list(kappa[1]^t, ifelse(t == 0, 0, t * kappa[1]^pmax(t - 1, 0)))
  }
  assign("lmx_own_slow", own, envir = globalenv())
  assign("lmx_own_wait", 0, envir = globalenv())
  on.exit(rm(lmx_own_slow, lmx_own_wait, envir = globalenv()))
  ref <- lmx_main(o)
  expect_identical(ref$converge, 1L)
  # In the child only: the first fit waits in the function long enough to be interrupted there.
  res <- lmx_interrupted_child(function() {
    assign("lmx_own_wait", 30, envir = globalenv())
    lmx_main(o)
  }, function() {
    assign("lmx_own_wait", 0, envir = globalenv())
    lmx_main(o)
  })
  expect_false(is.null(res), info = "the child came back")
  expect_identical(res$first, "The fit was interrupted by the user\n")
  expect_identical(res$again, ref)
})

test_that("a time limit that passes during a fit stops it with R's reason", {
  skip_on_os("windows")
  o <- lmx_crossed$objects
  limit <- lmx_crossed$seconds / 3
  job <- parallel::mcparallel({
    setTimeLimit(elapsed = limit, transient = TRUE)
    tryCatch({ lmx_main(o); "no error" }, error = function(e) conditionMessage(e))
  }, silent = TRUE)
  res <- parallel::mccollect(job, wait = TRUE)[[1]]
  expect_identical(res, "Error   : The fit was stopped by R: reached elapsed time limit")
})

test_that("SIGINT while the model is read waits for the fit's first look: the same R error, not R's jump", {
  skip_on_os("windows")
  o <- lmx_crossed$objects
  ref <- lmx_crossed$fit
  # The design points are read from the data's environment: here a promise that sends SIGINT to
  # its own process, then works on in R, which looks for interrupts as it goes.
  job <- parallel::mcparallel({
    pe <- new.env()
    old <- attr(o$data, "points.env")
    for (nm in ls(old, all.names = TRUE)) assign(nm, get(nm, envir = old), envir = pe)
    delayedAssign("points", {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      x <- 0
      for (i in seq_len(1e5)) x <- x + i
      0
    }, assign.env = pe)
    signalled <- o
    attr(signalled$data, "points.env") <- pe
    first <- tryCatch({ lmx_main(signalled); "no error" }, error = function(e) conditionMessage(e),
                      interrupt = function(e) "an interrupt outside the fit")
    list(first = first, again = lmx_main(o))
  }, silent = TRUE)
  res <- parallel::mccollect(job, wait = TRUE)[[1]]
  expect_identical(res$first, "Error   : The fit was interrupted by the user")
  expect_identical(res$again, ref)
})
