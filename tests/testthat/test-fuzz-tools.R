# Malformed calls of the stand-alone tools. Every call runs in a forked child with a deadline, so a
# crash or a hang fails this test instead of taking the R session down. A call must stop with an R
# error or return a result that passes the tool's sanity checks; calls built to be wrong must stop.
# LUMEXA_FUZZ_CALLS (environment) raises the number of generated calls for a longer local run,
# LUMEXA_FUZZ_SEED draws another set.

skip_on_os("windows")

fz_calls <- max(50L, as.integer(Sys.getenv("LUMEXA_FUZZ_CALLS", "400")))
fz_batch <- 20L
fz_deadline <- 120

fz <- function(tool, ..., fail = FALSE) list(tool = tool, args = list(...), fail = fail)
fz_run <- function(cl) do.call(".Call", c(list(cl$tool), cl$args, PACKAGE = "lumexa"))

ainv_args <- lmx_ainverse_par
ped3 <- function(...) matrix(as.integer(c(...)), ncol = 3, byrow = TRUE)
polar_args <- function(x, y, z, ...) {
  v <- list(x = x, y = y, z = z, u = as.numeric(dist(cbind(x, y))), angle = 0, angle.tol = 180,
            xlag = 1, n = length(x), nlag = 3L, type = 0L, lag.tol = 0.5)
  extra <- list(...)
  v[names(extra)] <- extra
  v
}
fa_R <- matrix(c(1, 0.48, 0.56, 0.48, 1, 0.42, 0.56, 0.42, 1), 3)
fa_A <- local({
  set.seed(21)
  B <- matrix(rnorm(6 * 2), 6)
  tcrossprod(B) + diag(runif(6, 0.2, 1))
})
ai_fit <- list(vparameters = c(0.5, 1.2, 2), vparameters.type = c("G", "C", "V"), sigma2 = 2)
grid_args <- function(type) {
  list(x = rep(c(1, 2, 3), 2), y = rep(c(1, 2), each = 3), z = c(1, 2, 4, 3, NA, 6), n = 6L,
       type = as.integer(type))
}

# Good calls, one or more per rule of each tool.
fz_bases <- list(
  fz("ainverse", ainv_args(c(0, 0, 1, 1, 3), c(0, 0, 2, 2, 4))),
  fz("ainverse", ainv_args(c(0, 0, 1, 1, 3), c(0, 0, 2, 1, 4), groups = 2L, groupOffset = 0.001)),
  fz("ainverse", ainv_args(c(0, 0, 0, 0, 1, 1, 5), c(0, 0, 0, 0, 2, 2, 6), groups = 4L)),
  fz("ainverse", ainv_args(c(0, 0, 1, 0, 4), c(0, 0, 0, 3, 3), xlink = 1L, fgsx = c(1, 2, 2, 1, 2))),
  fz("ainverse", ainv_args(c(0, 0, 1, 1, 3, 0), c(0, 0, 2, 3, 4, 1), ibl = 1L, inBreed = 1)),
  fz("ainverse", ainv_args(c(0, 0, 1), c(0, 0, 2), fmode = 1L, fgsx = c(0.5, 3, 0))),
  fz("ainverse", ainv_args(c(0, 0, 1, 3), c(0, 0, 2, 1), mgs = 1L)),
  fz("ainverse", ainv_args(c(0, 1, 2), c(0, 0, 1), selfing = 0.5)),
  fz("sortped", list(col4 = c(NA, 0, 2), fg = 0, levels = c("a", "b", "c", "d")),
     ped3(3, 1, 2, 1, 0, 0, 4, 3, 0)),
  fz("sortped", list(col4 = -1, fg = 0, levels = letters[1:4]), ped3(1, 0, 0, 2, 0, 0, 3, 1, 2, 4, 3, 0)),
  fz("sortped", list(col4 = c(3, NA), fg = 0, levels = c("s", "d", "o")), ped3(1, 0, 0, 3, 1, 2)),
  fz("aimatrix", ai_fit, c(1, 0.1, 0.5, 0.2, 0.3, 2), 3L),
  fz("aimatrix", ai_fit, c(1, 0.1, 0.5, 0.2, 0.3, 2), 1L),
  fz("us2fa", fa_R, 1L, 0L),
  fz("us2fa", fa_A, 2L, 1L),
  fz("variogram", polar_args(c(0, 1, 2), c(0, 0, 0), c(1, 3, 2))),
  fz("variogram", local({
    set.seed(31)
    polar_args(runif(12, 0, 5), runif(12, 0, 5), c(rnorm(11), NA), angle = c(0, 45, 170),
               angle.tol = c(30, 45, 40), xlag = 1.3, nlag = 4L, lag.tol = 0.65)
  })),
  fz("variogram", grid_args(1)),
  fz("variogram", grid_args(2))
)

# Inputs that are wrong whatever the coercion rules: each must stop with an R error.
fz_wrong <- local({
  a <- function(p1, p2, ...) fz("ainverse", ainv_args(p1, p2, ...), fail = TRUE)
  s <- function(levels, ped, col4 = -1, fg = 0) {
    fz("sortped", list(col4 = col4, fg = fg, levels = levels), ped, fail = TRUE)
  }
  m <- function(fit, C = c(1, 0.1, 0.5, 0.2, 0.3, 2), pos = 3L) fz("aimatrix", fit, C, pos, fail = TRUE)
  f <- function(A, k = 1L, scale = 0L) fz("us2fa", A, k, scale, fail = TRUE)
  v <- function(...) {
    fz("variogram", modifyList(polar_args(c(0, 1, 2, 4), c(0, 0, 1, 1), c(1, 3, 2, 5)), list(...)),
       fail = TRUE)
  }
  g <- function(...) { cl <- fz("variogram", modifyList(grid_args(1), list(...)), fail = TRUE); cl }
  list(
    # Pedigrees: parents not in the pedigree, own parent, cycles, later parents, bad groups.
    a(c(0, 0, 7), c(0, 0, 1)), a(c(0, 0, 1), c(0, 0, -2)), a(c(0, 0, 3), c(0, 0, 1)),
    a(c(0, 3, 2), c(0, 0, 0)), a(c(0, 2, 0), c(0, 0, 0)), a(c(0, 0, NA), c(0, 0, 1)),
    a(c(0, 0, 1), c(0, 0, 2), nan = 4L), a(c(0, 0, 1), c(0, 0, 2), nan = 2L),
    a(c(0, 0, 1), c(0, 0, 2), fgsx = c(0, 0)), a(c(0, 0, 1), c(0, 0, 2), fgsx = rep(0, 5)),
    a(c(0, 0, 1), c(0, 0, 2), groups = 4L), a(c(0, 0, 1), c(0, 0, 2), groups = -1L),
    a(c(0, 0, 1, 0), c(0, 0, 2, 0), groups = 2L), a(c(0, 1, 1, 2), c(0, 0, 2, 1), groups = 2L),
    a(c(0, 0, 1), c(0, 0, 2), groups = NA_integer_), a(c(0, 0, 1), c(0, 0, 2), nan = NA_integer_),
    a(c(0, 0, 1), c(0, 0, 2), mgs = 7L), a(c(0, 0, 1), c(0, 0, 2), mgs = .Machine$integer.max),
    a(c(0, 0, 1), c(0, 0, 2), fmode = NA_integer_), a(c(0, 0, 1), c(0, 0, 2), ibl = NA_integer_),
    a(c(0, 0, 1), c(0, 0, 2), selfing = NaN), a(c(0, 0, 1), c(0, 0, 2), selfing = 1.5),
    a(c(0, 0, 1), c(0, 0, 2), selfing = -Inf), a(c(0, 0, 1), c(0, 0, 2), inBreed = NA_real_),
    a(c(0, 0, 1), c(0, 0, 2), groupOffset = Inf), a(c(0, 0, 1), c(0, 0, 2), groupOffset = NaN),
    a(c(0, 0, 1), c(0, 0, 2), fmode = 1L, fgsx = c(0, -3, 0)),
    a(c(0, 0, 1), c(0, 0, 2), fmode = 1L, fgsx = c(0, NaN, 0)),
    a(c(0, 1), c(0, 1), ibl = 1L), a(c(0, 0), c(0, 0), xlink = 1L, fgsx = c(1, 3)),
    a(c(0, 0, 1), c(0, 0, 2), pmat = c(0, 0, 0, 0, 1.5, 2)),
    fz("ainverse", list(), fail = TRUE), fz("ainverse", NULL, fail = TRUE),
    fz("ainverse", 1:13, fail = TRUE), fz("ainverse", unname(ainv_args(0, 0)), fail = TRUE),
    # Pedigrees to sort.
    s(letters[1:3], ped3(1, 0, 0, 2, 0, 0, 3, 4, 0)), s(letters[1:2], ped3(1, 0, 0, 2, 2, 0)),
    s(letters[1:3], ped3(1, 3, 0, 2, 1, 0, 3, 2, 0)), s(letters[1:3], ped3(1, 0, 0, 2, 0, 0, 2, 1, 0)),
    s(letters[1:3], ped3(1, 0, 0, 2, 0, 0, 2, 0, 0)), s(letters[1:2], ped3(1, 0, 0, 2, -1, 0)),
    s(letters[1:2], ped3(1, 0, 0, 2, NA, 0)), s(letters[1:2], matrix(integer(0), 0, 3)),
    s(character(0), ped3(1, 0, 0)), s(letters[1:2], ped3(1, 0, 0, 2, 1, 0), col4 = 0.5),
    s(letters[1:2], matrix(c(1.5, 2, 0, 1, 0, 0), 2)), s(letters[1:2], matrix(c("a", "b", 0, 1, 0, 0), 2)),
    s(letters[1:2], matrix(c(1L, 2L, 0L, 1L), 2)), s(letters[1:2], c(1L, 0L, 0L, 2L, 1L, 0L)),
    s(letters[1:2], ped3(1, 0, 0, 2, 1, 0), col4 = c(0, 0), fg = NULL),
    fz("sortped", list(col4 = -1, fg = 0), ped3(1, 0, 0), fail = TRUE),
    fz("sortped", list(col4 = -1, fg = 0, levels = 1:2), ped3(1, 0, 0, 2, 1, 0), fail = TRUE),
    fz("sortped", list(col4 = -1, fg = 0, levels = "a"), fail = TRUE),
    fz("sortped", list(col4 = -1, fg = 0, levels = "a"), ped3(1, 0, 0), 1L, fail = TRUE),
    # AI matrices.
    m(modifyList(ai_fit, list(vparameters = NULL))), m(modifyList(ai_fit, list(sigma2 = NULL))),
    m(modifyList(ai_fit, list(vparameters.type = c("G", "V")))),
    m(modifyList(ai_fit, list(vparameters.type = factor(c("G", "C", "V"))))),
    m(ai_fit, C = c(1, 2)), m(ai_fit, C = NULL), m(ai_fit, pos = 0L), m(ai_fit, pos = 4L),
    m(ai_fit, pos = NA), m(ai_fit, pos = integer(0)), m(ai_fit, pos = -.Machine$integer.max),
    m(list(vparameters = numeric(0), vparameters.type = character(0), sigma2 = 1), C = numeric(0), pos = 1L),
    fz("aimatrix", ai_fit, c(1, 0.1, 0.5, 0.2, 0.3, 2), fail = TRUE),
    fz("aimatrix", ai_fit, c(1, 0.1, 0.5, 0.2, 0.3, 2), 3L, 1L, fail = TRUE),
    # Factor-analytic approximations.
    f(matrix(1, 3, 2)), f(c(1, 0, 1)), f(diag(c(1, 0, 1))), f(diag(c(1, -1, 1))), f(diag(c(1, NA, 1))),
    f(replace(fa_R, 2, NA)), f(replace(fa_R, 3, Inf)), f(replace(fa_R, 6, NaN)),
    f(matrix(c("a", 0.48, 0.56, 0.48, 1, 0.42, 0.56, 0.42, 1), 3)), f(fa_R, k = -1L), f(fa_R, k = NA_integer_), f(fa_R, k = "a"),
    f(fa_R, k = NULL), f(fa_R, scale = NA_integer_), f(fa_R, scale = NULL),
    fz("us2fa", fa_R, 1L, fail = TRUE), fz("us2fa", fa_R, fail = TRUE),
    fz("us2fa", fa_R, 1L, 0L, 0L, fail = TRUE),
    # Variograms: lengths that disagree with n, bad classes and sectors, bad coordinates.
    v(n = 5L), v(n = 3L), v(n = NA_integer_), v(n = -1L), v(x = c(0, 1, 2)), v(y = c(0, 0, 1, 1, 2)),
    v(z = c(1, 2, 3)), v(u = c(1, 2, 3)), v(u = c(1, 2, 3, 4, 5, 6, 7)), v(u = c(1, 2, 3, 4, 5, NA)),
    v(u = c(1, 2, 3, 4, -5, 6)), v(x = c(0, NA, 2, 4)), v(y = c(0, Inf, 1, 1)), v(z = c(1, Inf, 2, 5)),
    v(angle = c(0, 90), angle.tol = 20), v(angle = 0, angle.tol = c(20, 30)), v(angle = NA_real_),
    v(angle.tol = NaN), v(xlag = 0), v(xlag = -1), v(xlag = Inf), v(xlag = NA_real_), v(nlag = -2L),
    v(nlag = NA_integer_), v(lag.tol = NaN), v(lag.tol = NULL),
    g(x = c(1, 2, 3)), g(y = 1), g(z = 1:8), g(n = 7L), g(x = c(1, 2, NaN, 1, 2, 3)),
    # Finite values whose differences or squared differences overflow.
    v(z = c(1e300, 3, 2, 5)), v(z = c(-1e200, 3, 2, 1e200)), v(x = c(-1.5e308, 1, 2, 1.5e308)),
    g(z = c(1e300, 2, 4, 3, NA, 6)), g(x = rep(c(-1.5e308, 0, 1.5e308), 2)), g(y = rep(c(-1e308, 1e308), each = 3)),
    fz("variogram", NULL, fail = TRUE), fz("variogram", list(), fail = TRUE),
    fz("variogram", grid_args(1), 1, fail = TRUE), fz("variogram", fail = TRUE)
  )
})

# One malformed version of a value: another type, length, extreme or missing entries.
fz_value <- function(v) {
  at <- function(w, val) { if (length(w) == 0) return(val); w[sample.int(length(w), 1)] <- val; w }
  huge <- c(1e300, -1e300, 2^31, -2^31, .Machine$integer.max, -.Machine$integer.max, 1e9, -1e9)
  switch(sample.int(23, 1),
    NULL,
    if (is.list(v)) "x" else as.character(v),
    "x",
    as.list(v),
    NA,
    c(TRUE, FALSE),
    if (is.list(v)) factor("a") else factor(v),
    v[0],
    v[1],
    if (is.list(v)) v else c(v, v),
    if (is.list(v)) v[-1] else at(v, NA),
    at(suppressWarnings(as.numeric(unlist(v))), NaN),
    at(suppressWarnings(as.numeric(unlist(v))), Inf),
    at(suppressWarnings(as.numeric(unlist(v))), -Inf),
    at(suppressWarnings(as.numeric(unlist(v))), sample(huge, 1)),
    if (is.numeric(v)) -v else rev(v),
    if (is.numeric(v)) at(v, sample(-3:(length(v) + 3), 1)) else v,
    emptyenv(),
    complex(real = 1, imaginary = -1),
    if (is.numeric(v) && length(v) > 1) matrix(v, 1) else list(v, v),
    if (is.numeric(v)) v + 0.5 else v,
    as.raw(3),
    # Far longer than anything the call names.
    if (is.atomic(v) && length(v) > 0 && is.null(dim(v))) rep_len(v, 2e6) else v
  )
}

# A matrix argument made wrong in its shape or contents.
fz_matrix <- function(A) {
  switch(sample.int(9, 1),
    A[, -1, drop = FALSE],
    A[0, 0, drop = FALSE],
    A[1, 1, drop = FALSE],
    { A[sample.int(length(A), 1)] <- sample(c(NA, NaN, Inf, -Inf, 0, -1, 1e300), 1); A },
    { B <- A; B[lower.tri(B)] <- 2 * abs(B[lower.tri(B)]) + 3; B },
    matrix(as.character(A), nrow(A)),
    { storage.mode(A) <- "logical"; A },
    as.vector(A),
    cbind(A, A)
  )
}

# A malformed version of a good call.
fz_mutate <- function(cl) {
  a <- cl$args
  pick <- sample.int(length(a), 1)
  what <- sample.int(10, 1)
  if (what == 1) {
    a <- a[-pick]
  } else if (what == 2) {
    a <- c(a, list(a[[pick]]))
  } else if (is.list(a[[pick]]) && length(a[[pick]]) > 0 && what <= 8) {
    lst <- a[[pick]]
    el <- sample.int(length(lst), 1)
    if (what == 3) lst <- lst[-el]
    else if (what == 4) lst[el] <- list(NULL)
    else if (what == 5) lst <- c(setNames(list(fz_value(lst[[el]])), names(lst)[el]), lst)
    else if (what == 6) names(lst)[el] <- toupper(names(lst)[el])
    else lst[el] <- list(fz_value(lst[[el]]))
    a[[pick]] <- lst
  } else if (is.matrix(a[[pick]]) && what <= 8) {
    a[pick] <- list(fz_matrix(a[[pick]]))
  } else {
    a[pick] <- list(fz_value(a[[pick]]))
  }
  cl$args <- a
  cl
}

# The tool's own sanity checks on a result it returned.
fz_check <- function(cl, res) {
  finite_or_na <- function(x) all(is.finite(x) | (is.na(x) & !is.nan(x)))
  switch(cl$tool,
    ainverse = is.matrix(res) && ncol(res) == 3 && all(is.finite(res)) &&
      all(res[, 2] >= 1 & res[, 2] <= res[, 1]) && all(is.finite(attr(res, "inbreeding"))) &&
      length(attr(res, "logdet")) == 1 && is.finite(attr(res, "logdet")),
    sortped = is.list(res) && length(res) == 2 && is.integer(res[[1]]) && length(res[[1]]) %% 3 == 0 &&
      !anyNA(res[[1]]) && all(res[[1]] >= 0) &&
      (is.null(res[[2]]) || length(res[[2]]) * 3 == length(res[[1]])),
    aimatrix = is.double(res),
    us2fa = is.null(res) || (is.double(res) && all(is.finite(res))),
    variogram = is.list(res) && length(res) == 4 && length(unique(lengths(res))) == 1 &&
      is.integer(res$np) && all(res$np >= 0) && finite_or_na(res[[1]]) && finite_or_na(res[[2]]) &&
      all(is.finite(res$gamma))
  )
}

# Runs the calls in this process; one outcome per call: "error", "ok" or "bad" (a result that
# fails the checks), with the error message.
fz_outcomes <- function(calls) {
  lapply(calls, function(cl) {
    res <- tryCatch(suppressWarnings(fz_run(cl)), error = function(e) structure(conditionMessage(e),
                                                                                  class = "fz_error"))
    if (inherits(res, "fz_error")) return(list(kind = "error", msg = unclass(res)))
    list(kind = if (isTRUE(fz_check(cl, res))) "ok" else "bad", msg = "")
  })
}

# Runs batches of calls in forked children, a few at a time; a batch whose child dies gives NULL,
# one that overruns the deadline is killed and gives "hang".
fz_forked <- function(batches, width = 2L) {
  out <- vector("list", length(batches))
  queue <- seq_along(batches)
  running <- list()
  while (length(queue) > 0 || length(running) > 0) {
    while (length(queue) > 0 && length(running) < width) {
      i <- queue[1]
      queue <- queue[-1]
      job <- parallel::mcparallel(fz_outcomes(batches[[i]]), silent = TRUE)
      running[[as.character(job$pid)]] <- list(job = job, index = i, start = Sys.time())
    }
    got <- suppressWarnings(parallel::mccollect(lapply(running, `[[`, "job"), wait = FALSE,
                                                timeout = 0.05))
    for (pid in names(got)) {
      r <- got[[pid]]
      out[[running[[pid]]$index]] <- if (is.null(r)) "crash" else r
      running[[pid]] <- NULL
    }
    for (pid in names(running)) {
      if (difftime(Sys.time(), running[[pid]]$start, units = "secs") > fz_deadline) {
        tools::pskill(as.integer(pid), tools::SIGKILL)
        suppressWarnings(parallel::mccollect(running[[pid]]$job, wait = FALSE, timeout = 1))
        out[[running[[pid]]$index]] <- "hang"
        running[[pid]] <- NULL
      }
    }
  }
  out
}

set.seed(as.integer(Sys.getenv("LUMEXA_FUZZ_SEED", "20240519")))
fz_all <- c(fz_bases, fz_wrong,
            lapply(seq_len(fz_calls), function(k) fz_mutate(fz_bases[[sample.int(length(fz_bases), 1)]])))
fz_crashed <- TRUE

test_that("malformed tool calls stop with an R error or give a sound result, in a forked child", {
  skip_if_not_installed("parallel")
  batches <- split(fz_all, ceiling(seq_along(fz_all) / fz_batch))
  res <- fz_forked(batches)
  for (b in seq_along(batches)) {
    r <- res[[b]]
    label <- paste(vapply(batches[[b]], `[[`, "", "tool"), collapse = " ")
    expect(!identical(r, "crash"), sprintf("batch %d (%s): the child died", b, label))
    expect(!identical(r, "hang"), sprintf("batch %d (%s): the child overran %g s", b, label, fz_deadline))
    expect(!inherits(r, "try-error"), sprintf("batch %d: %s", b, as.character(r)))
    if (!is.list(r)) next
    for (k in seq_along(r)) {
      cl <- batches[[b]][[k]]
      what <- paste(cl$tool, paste(deparse(cl$args, nlines = 3), collapse = " "))
      expect(r[[k]]$kind != "bad", paste("unsound result:", what))
      if (cl$fail) expect(r[[k]]$kind == "error", paste("accepted:", what))
      # Errors carry the tools' own texts, not an unhandled internal condition.
      if (r[[k]]$kind == "error") expect(nzchar(r[[k]]$msg), paste("empty message:", what))
    }
  }
  fz_crashed <<- any(vapply(res, function(r) !is.list(r), TRUE))
  kinds <- unlist(lapply(res, function(r) if (is.list(r)) vapply(r, `[[`, "", "kind")))
  # The generator reaches both outcomes.
  expect_gt(sum(kinds == "error"), length(fz_all) / 4)
  expect_gt(sum(kinds == "ok"), length(fz_bases))
})

test_that("mixed good and bad calls leave the resident memory flat", {
  skip_if(fz_crashed, "the forked calls did not all come back")
  skip_if_not(file.exists("/proc/self/status"))
  rss_mb <- function() {
    gc()
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  # Calls large enough that a leaked work area would show: 1 to 3 MB of work memory each, so
  # that the 80 heavy calls among the last 200 would leak well over the margin.
  big <- 20000L
  set.seed(5)
  p1 <- c(integer(50), sample.int(49, big - 50, replace = TRUE) + 0L)
  p2 <- c(integer(50), pmax(0L, sample.int(49, big - 50, replace = TRUE) - 5L))
  heavy <- list(
    fz("ainverse", ainv_args(p1, p2)),
    fz("ainverse", ainv_args(p1, p2, groups = 2L)),
    fz("sortped", list(col4 = rep(0, big), fg = 0, levels = as.character(seq_len(big))),
       cbind(seq_len(big), p1, p2)),
    fz("sortped", list(col4 = -1, fg = 0, levels = as.character(seq_len(big))),
       cbind(seq_len(big), p1, c(p2[-big], big))),
    fz("us2fa", diag(60) + 0.3, 3L, 1L),
    fz("variogram", list(x = rep(1:40, 40), y = rep(1:40, each = 40), z = rnorm(1600), n = 1600L,
                         type = 2L)),
    fz("variogram", polar_args(runif(500), runif(500), rnorm(500), nlag = .Machine$integer.max))
  )
  mix <- c(heavy, heavy, fz_all[seq(1, length(fz_all), length.out = 21)])
  sched <- rep_len(mix, 300)
  calls <- function(idx) invisible(capture.output(fz_outcomes(sched[idx])))
  calls(1:100)
  after100 <- rss_mb()
  calls(101:300)
  after300 <- rss_mb()
  expect_lt(after300 - after100, 40)
})
