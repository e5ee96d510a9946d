# Seeded fuzz of the six R objects of zl_main: malformed variants of a few good models, each call in
# a forked child of its own under a time and a memory limit. No variant may crash the process, hang,
# outgrow the limit, come back as a converged fit with a non-finite log-likelihood or sigma2, or
# return a result holding NaN without a warning. LUMEXA_FUZZ_COUNT raises the number of variants
# per base model (the default keeps the file near a minute).

fuzz_bases <- function() {
  main <- lmx_objects()
  known <- lmx_known_objects()
  # AR1 over time within subjects in the residual.
  ar1 <- lmx_objects(n = 60, seed = 11)
  df <- ar1$data
  df$subject <- rep(1:10, each = 6)
  df$time <- rep(1:6, 10)
  attr(df, "model.terms") <- list(
    fixed = list(Terms.obj = lmx_terms(y ~ x), Vars = list(x = lmx_vars_entry("x", "x"))),
    random = list(Terms.obj = lmx_terms(~ 1), Vars = list()),
    sparse = list(Terms.obj = lmx_terms(~ 1), Vars = list()))
  ar1$data <- df
  ar1$resid <- list(units = list(
    list(model = "idv", size = 60L, initial = c("units!R" = 1), tgamma = "V", con = "P"),
    list(facnam = "subject", model = c(subject = "id"), levels = 1:10, uniq = 1:10, call = "id(subject)", initial = NA),
    list(facnam = "time", model = c(time = "ar1"), levels = 1:6, uniq = 1:6, call = "ar1(time)",
         initial = c("time!cor" = 0.1), tgamma = "R", con = "U")))
  attr(ar1$resid, "conditioning.factor") <- ""
  ar1$G <- list()
  bases <- list(main = main, known = known, ar1 = ar1, marker = lmx_marker_objects())
  # A factor-analytic term, a GLMM, a spatial residual, a US matrix, a prediction and a
  # Kenward-Roger request (the state tests' fits).
  cases <- lmx_state_cases()
  for (b in c("fa", "glmm", "spatial", "us", "predict", "kr")) bases[[b]] <- cases[[b]]()
  # The other GLM families, two traits and an ordinal response.
  set.seed(17)
  gd <- data.frame(Block = factor(rep(1:10, each = 6)), x = runif(60))
  eta <- 0.5 + 0.8 * gd$x + rnorm(10, sd = 0.4)[gd$Block]
  gd$yp <- rpois(60, exp(eta))
  gd$yg <- rgamma(60, shape = 4, rate = 4 / exp(eta))
  gd$yo <- findInterval(eta + rlogis(60), c(0.3, 1.3)) + 1L
  gd$y1 <- eta + rnorm(60, sd = 0.5)
  gd$y2 <- 0.6 * eta + rnorm(60, sd = 0.5)
  bases$poisson <- lmx_glm_model(gd, yp ~ x, ~ Block, "poisson", "log", extra = 3L)
  bases$gamma <- lmx_glm_model(gd, yg ~ x, ~ Block, "Gamma", "log", extra = 3L)
  bases$traits <- lmx_mv_model(gd, c("y1", "y2"), R = matrix(c(0.3, 0.1, 0.1, 0.3), 2),
                               random = list(Block = matrix(c(0.2, 0.1, 0.1, 0.2), 2)), fixed = ~ trait + trait:x,
                               extra = 5L)
  bases$ordinal <- lmx_ordinal_model(gd, "yo", "trait + x", 2, random = ~ Block, extra = 3L)
  # Ample for these models; the default would make every fit pay for zeroing 128 MB.
  for (b in names(bases)) bases[[b]]$opts$workspace <- 2e6
  bases
}

# Every place a mutation can reach: list elements and attributes, as paths of steps. The points
# environment is left whole (it is shared by reference); the environment itself can be replaced.
fuzz_paths <- function(x, path = list(), depth = 0) {
  out <- list(path)
  if (depth > 6 || is.environment(x) || is.function(x)) return(out)
  if (is.list(x)) for (i in seq_along(x)) out <- c(out, fuzz_paths(x[[i]], c(path, list(list("e", i))), depth + 1))
  for (a in setdiff(names(attributes(x)), c("names", "row.names", "class", "dim", "dimnames", "levels")))
    out <- c(out, fuzz_paths(attr(x, a, exact = TRUE), c(path, list(list("a", a))), depth + 1))
  out
}

fuzz_get <- function(x, path) {
  for (s in path) x <- if (s[[1]] == "e") x[[s[[2]]]] else attr(x, s[[2]], exact = TRUE)
  x
}

# Sets (or, for NULL, drops) the value at `path`, keeping every other attribute as it was.
fuzz_set <- function(x, path, value) {
  if (length(path) == 0) return(value)
  s <- path[[1]]
  if (s[[1]] == "a") {
    inner <- if (length(path) > 1) fuzz_set(attr(x, s[[2]], exact = TRUE), path[-1], value) else value
    attr(x, s[[2]]) <- inner
    return(x)
  }
  i <- s[[2]]
  att <- attributes(x)
  y <- unclass(x)
  attributes(y) <- NULL
  if (length(path) == 1 && is.null(value)) {
    y <- y[-i]
    if (!is.null(att$names)) att$names <- att$names[-i]
  } else {
    y[i] <- list(if (length(path) > 1) fuzz_set(x[[i]], path[-1], value) else value)
  }
  attributes(y) <- att
  y
}

fuzz_value <- function(v) {
  n <- length(v)
  pick <- sample.int(16, 1)
  switch(pick,
    NULL,
    character(0),
    if (is.numeric(v) && n > 0) { v[sample.int(n, 1)] <- NA; v } else NA,
    if (is.numeric(v) && n > 0) { v <- as.numeric(v); v[sample.int(n, 1)] <- Inf; v } else Inf,
    if (is.numeric(v) && n > 0) { v <- as.numeric(v); v[sample.int(n, 1)] <- NaN; v } else NaN,
    1e300,
    .Machine$integer.max,
    -1L,
    0L,
    if (n > 1) v[seq_len(n %/% 2)] else c(v, v),
    if (is.atomic(v) && n > 0) as.character(v) else "x",
    list(1, "a"),
    matrix(1, 2, 3),
    if (is.numeric(v) && n > 0) { v[sample.int(n, 1)] <- -v[sample.int(n, 1)] - 1; v } else -5,
    if (is.numeric(v) && n > 0) { v[sample.int(n, 1)] <- suppressWarnings(max(v, na.rm = TRUE)) * 3 + 7; v } else 1e9,
    new.env())
}

# `count` malformed variants of each base: a fixed seed, one to three mutations each.
fuzz_variants <- function(bases, count, seed = 20240) {
  set.seed(seed)
  out <- list()
  for (b in names(bases)) {
    base <- bases[[b]]
    paths <- fuzz_paths(base)[-1]
    # A huge workspace is a valid request that takes that much memory: not fuzzed.
    ws <- which(names(base$opts) %in% c("workspace", "pworkspace"))
    paths <- Filter(function(p) !(p[[1]][[2]] == 6 && length(p) >= 2 && p[[2]][[2]] %in% ws), paths)
    for (k in seq_len(count)) {
      o <- base
      what <- character(0)
      for (m in seq_len(sample(1:3, 1, prob = c(0.7, 0.2, 0.1)))) {
        p <- paths[[sample.int(length(paths), 1)]]
        current <- tryCatch(fuzz_get(o, p), error = function(e) NULL)
        value <- tryCatch(fuzz_value(current), error = function(e) NULL)
        o2 <- tryCatch(fuzz_set(o, p, value), error = function(e) NULL)
        if (is.null(o2)) next
        o <- o2
        what <- c(what, paste(vapply(p, function(s) as.character(s[[2]]), ""), collapse = "/"))
      }
      out[[length(out) + 1]] <- list(objects = o, label = paste0(b, ": ", paste(what, collapse = " + ")))
    }
  }
  out
}

# What is wrong with the outcome of one call: a converged fit whose log-likelihood or sigma2 is not a
# finite number (or sigma2 below 0), or NaN anywhere in a result that came without a warning.
fuzz_verdict <- function(r, warned) {
  holds_nan <- function(x) {
    if (is.list(x)) return(any(vapply(x, holds_nan, logical(1))))
    is.numeric(x) && any(is.nan(x))
  }
  if (!is.list(r)) return(character(0))
  if (identical(r$converge, 1L) && !(isTRUE(is.finite(r$loglik)) && isTRUE(is.finite(r$sigma2)) && r$sigma2 >= 0))
    return("converged with a non-finite log-likelihood or sigma2")
  if (!warned && holds_nan(r)) return("a result holding NaN without a message")
  character(0)
}

fuzz_rss_mb <- function(pid) {
  f <- sprintf("/proc/%d/status", pid)
  line <- tryCatch(grep("^VmRSS:", readLines(f, warn = FALSE), value = TRUE), error = function(e) character(0))
  if (length(line) != 1) return(0)
  as.numeric(sub("^VmRSS:\\s+(\\d+) kB$", "\\1", line)) / 1024
}

# Runs every variant in a forked child of its own, `parallel` at a time. A child past `timeout`
# seconds is a hang, one whose resident size grows `memory_mb` beyond this process's is killed as
# outgrowing its bound, one that dies without an answer is a crash.
fuzz_run <- function(variants, parallel = 4, timeout = 30, memory_mb = 1024) {
  bad <- character(0)
  limit <- fuzz_rss_mb(Sys.getpid()) + memory_mb
  running <- list()
  next_i <- 1
  start <- function(i) {
    o <- variants[[i]]$objects
    job <- parallel::mcparallel({
      warned <- FALSE
      r <- withCallingHandlers(tryCatch(lmx_main(o), error = function(e) NULL),
                               warning = function(w) { warned <<- TRUE; invokeRestart("muffleWarning") })
      fuzz_verdict(r, warned)
    }, silent = TRUE)
    list(job = job, i = i, since = Sys.time())
  }
  finish <- function(k, problem) {
    if (length(problem)) bad <<- c(bad, paste0(problem, ": ", variants[[running[[k]]$i]]$label))
    running[[k]] <<- NULL
  }
  while (next_i <= length(variants) || length(running) > 0) {
    while (length(running) < parallel && next_i <= length(variants)) {
      running[[length(running) + 1]] <- start(next_i)
      next_i <- next_i + 1
    }
    got <- parallel::mccollect(lapply(running, `[[`, "job"), wait = FALSE, timeout = 0.05)
    for (k in rev(seq_along(running))) {
      pid <- running[[k]]$job$pid
      if (!is.null(got) && as.character(pid) %in% names(got)) {
        out <- got[[as.character(pid)]]
        finish(k, if (is.character(out)) out else "crash")
      } else if (fuzz_rss_mb(pid) > limit) {
        tools::pskill(pid, tools::SIGKILL)
        parallel::mccollect(running[[k]]$job, wait = TRUE)
        finish(k, "memory beyond its bound")
      } else if (difftime(Sys.time(), running[[k]]$since, units = "secs") > timeout) {
        tools::pskill(pid, tools::SIGKILL)
        parallel::mccollect(running[[k]]$job, wait = TRUE)
        finish(k, "hang")
      }
    }
  }
  bad
}

test_that("malformed objects never crash, hang, outgrow their bound or return NaN unannounced", {
  skip_on_os("windows")
  count <- as.integer(Sys.getenv("LUMEXA_FUZZ_COUNT", "40"))
  variants <- fuzz_variants(fuzz_bases(), count)
  expect_identical(fuzz_run(variants), character(0))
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
