# Pedigree sorting with insertion of parents that have no record of their own.

sortped <- function(ctl, ped) .Call("sortped", ctl, ped, PACKAGE = "lumexa")
err_msg <- function(expr) tryCatch({ expr; NA_character_ }, error = function(e) conditionMessage(e))
ped_matrix <- function(...) matrix(as.integer(c(...)), ncol = 3, byrow = TRUE)
run <- function(ctl, ped) {
  lines <- capture.output(res <- sortped(ctl, ped))
  list(res = res, lines = lines)
}

# The pass rule written out directly in R: insert or move, in code order, the individuals that
# have no record or that appear as a parent before their own record; keep the others in order.
reference_sort <- function(ped, levels, col4 = NULL, fg = 0) {
  n <- length(levels)
  lines <- character(0)
  first <- function(col, v) { w <- which(ped[, col] == v); if (length(w)) w[1] else NA_integer_ }
  repeat {
    newpos <- rep(NA_integer_, n)
    inserted <- logical(n)
    nxt <- 0L
    for (v in seq_len(n)) {
      p0 <- first(1, v); q1 <- first(2, v); q2 <- first(3, v)
      what <- if (is.na(p0) && (!is.na(q1) || !is.na(q2))) "insert"
              else if (!is.na(p0) && !is.na(q1) && q1 < p0) "P1"
              else if (!is.na(p0) && !is.na(q2) && q2 < p0) "P2" else ""
      if (what == "") next
      nxt <- nxt + 1L
      newpos[v] <- nxt
      inserted[v] <- what == "insert"
      lines <- c(lines, if (what == "insert")
        sprintf("Pedigree insert: Individual \"%s\" inserted at record %d", levels[v], nxt)
        else sprintf("Pedigree  order (%s): Individual \"%s\" moved to record %d", what, levels[v], nxt))
    }
    changed <- nxt > 0
    for (v in ped[, 1]) if (is.na(newpos[v])) { nxt <- nxt + 1L; newpos[v] <- nxt }
    W <- matrix(0L, n, 3)
    c4 <- numeric(n)
    for (v in seq_len(n)) {
      p0 <- first(1, v)
      W[newpos[v], ] <- if (is.na(p0)) c(v, 0L, 0L) else ped[p0, ]
      if (!is.null(col4)) {
        unknown <- W[newpos[v], 2] == 0 || W[newpos[v], 3] == 0
        val <- if (inserted[v]) fg else col4[p0]
        if (!inserted[v] && is.na(val) && unknown) val <- fg
        if (unknown && !is.na(val) && val >= 1 && !is.na(fg)) val <- 1 - 0.5^val
        c4[newpos[v]] <- val
      }
    }
    ped <- W
    if (!is.null(col4)) col4 <- c4
    if (!changed) break
  }
  list(res = list(as.integer(ped), col4), lines = lines)
}

test_that("worked examples insert and move individuals with their console notes", {
  out <- run(list(col4 = c(NA, 0, 2), fg = 0, levels = c("a", "b", "c", "d")),
             ped_matrix(3, 1, 2, 1, 0, 0, 4, 3, 0))
  expect_identical(out$lines, c("Pedigree  order (P1): Individual \"a\" moved to record 1",
                                "Pedigree insert: Individual \"b\" inserted at record 2"))
  expect_identical(out$res[[1]], as.integer(c(1, 2, 3, 4, 0, 0, 1, 3, 0, 0, 2, 0)))
  expect_equal(out$res[[2]], c(0, 0, NA, 0.75))
  expect_null(names(out$res))
  expect_null(dim(out$res[[1]]))

  ctl <- list(col4 = c(3, NA), fg = 0, levels = c("s", "d", "o"))
  ped <- ped_matrix(1, 0, 0, 3, 1, 2)
  out <- run(ctl, ped)
  expect_identical(out$lines, "Pedigree insert: Individual \"d\" inserted at record 1")
  expect_identical(out$res[[1]], as.integer(c(2, 1, 3, 0, 0, 1, 0, 0, 2)))
  expect_equal(out$res[[2]], c(0, 0.875, NA))
  ctl$fg <- NA_real_
  expect_equal(run(ctl, ped)$res[[2]], c(NA, 3, NA))

  # A dam named before her own record is moved with the P2 note.
  out <- run(list(col4 = -1, fg = 0, levels = c("x", "y", "z")), ped_matrix(1, 0, 0, 3, 1, 2, 2, 0, 0))
  expect_identical(out$lines, "Pedigree  order (P2): Individual \"y\" moved to record 1")
  expect_identical(out$res[[1]], as.integer(c(2, 1, 3, 0, 0, 1, 0, 0, 2)))
})

test_that("an ordered pedigree takes one silent pass and col4 is still completed", {
  ped <- ped_matrix(1, 0, 0, 2, 0, 0, 3, 1, 2, 4, 3, 0)
  cases <- list(
    list(col4 = -1, fg = 0, want = NULL),
    list(col4 = c(3, NA, NA, 0.5), fg = 0, want = c(0.875, 0, NA, 0.5)),
    list(col4 = c(3, NA, NA, 2), fg = NA_real_, want = c(3, NA, NA, 2)),
    list(col4 = c(NA, 1, NA, NA), fg = 2, want = c(0.75, 0.5, NA, 0.75))
  )
  for (cs in cases) {
    out <- run(list(col4 = cs$col4, fg = cs$fg, levels = letters[1:4]), ped)
    expect_identical(out$lines, character(0))
    expect_identical(out$res[[1]], as.vector(ped))
    expect_equal(out$res[[2]], cs$want)
  }
  empty <- sortped(list(col4 = -1, fg = 0, levels = character(0)), matrix(integer(0), 0, 3))
  expect_identical(empty, list(integer(0), NULL))
})

test_that("shuffled pedigrees with missing base records match the pass rule and are ordered", {
  for (seed in 1:6) {
    set.seed(seed)
    n <- c(8, 30, 60, 120, 200, 200)[seed]
    nb <- max(2, n %/% 6)
    p1 <- p2 <- integer(n)
    for (i in (nb + 1):n) {
      p1[i] <- if (runif(1) < 0.1) 0L else sample.int(i - 1, 1)
      p2[i] <- if (runif(1) < 0.1) 0L else sample.int(i - 1, 1)
    }
    # Codes are assigned at random, so the code order says nothing about generations.
    code <- sample.int(n)
    recode <- function(p) ifelse(p > 0, code[pmax(p, 1)], 0L)
    full <- unname(cbind(code, recode(p1), recode(p2)))
    used <- unique(c(full[, 2], full[, 3]))
    drop <- head(which(seq_len(n) <= nb & code %in% used), nb %/% 2)
    ped <- full[-drop, , drop = FALSE][sample.int(n - length(drop)), , drop = FALSE]
    storage.mode(ped) <- "integer"
    levels <- paste0("id", seq_len(n))
    col4 <- round(runif(nrow(ped), 0, 4))
    col4[sample.int(nrow(ped), nrow(ped) %/% 4)] <- NA
    out <- run(list(col4 = col4, fg = 0.5, levels = levels), ped)
    want <- reference_sort(ped, levels, col4, 0.5)
    expect_identical(out$lines, want$lines)
    expect_identical(out$res[[1]], want$res[[1]])
    expect_equal(out$res[[2]], want$res[[2]])

    res <- matrix(out$res[[1]], ncol = 3)
    expect_setequal(res[, 1], seq_len(n))
    pos <- match(seq_len(n), res[, 1])
    for (col in 2:3) {
      known <- res[, col] > 0
      expect_true(all(pos[res[known, col]] < which(known)))
    }
    kept <- res[res[, 1] %in% ped[, 1], , drop = FALSE]
    expect_identical(kept[order(kept[, 1]), ], ped[order(ped[, 1]), ])
    expect_true(all(res[!(res[, 1] %in% ped[, 1]), 2:3] == 0))
  }
})

test_that("inconsistent pedigrees stop with an R error", {
  mismatch <- "Error: nrow(pedigree)+insertions != number of individuals\n"
  ctl <- function(levels, col4 = -1, ...) c(list(col4 = col4, levels = levels), list(...))
  cases <- list(
    # Duplicated individual.
    list(ctl(letters[1:3], fg = 0), ped_matrix(1, 0, 0, 2, 0, 0, 2, 0, 0, 3, 1, 2), mismatch),
    # An individual with neither record nor offspring.
    list(ctl(letters[1:3], fg = 0), ped_matrix(1, 0, 0, 2, 0, 0), mismatch),
    # A duplicate that balances an individual with neither record nor offspring.
    list(ctl(letters[1:3], fg = 0), ped_matrix(1, 0, 0, 2, 0, 0, 2, 0, 0), mismatch),
    list(ctl(character(0), fg = 0), ped_matrix(1, 0, 0), mismatch),
    list(ctl(letters[1:3], fg = 0), ped_matrix(1, 3, 0, 2, 1, 0, 3, 2, 0),
         "Error: the pedigree holds an individual that is its own ancestor\n"),
    list(ctl(letters[1:2], fg = 0), ped_matrix(1, 0, 0, 2, 2, 0),
         "Error: the pedigree holds an individual that is its own ancestor\n"),
    list(ctl(letters[1:2], fg = 0), ped_matrix(1, 0, 0, 2, 3, 0),
         "Error: pedigree record 2 holds a code outside 0 to the number of individuals\n"),
    list(ctl(letters[1:2], fg = 0), ped_matrix(0, 0, 0, 2, 1, 0),
         "Error: pedigree record 1 holds a code outside 0 to the number of individuals\n"),
    list(ctl(letters[1:2], fg = 0), ped_matrix(1, 0, 0, 2, NA, 0),
         "Error: pedigree record 2 holds a code outside 0 to the number of individuals\n"),
    list(ctl(letters[1:2], col4 = 0.5, fg = 0), ped_matrix(1, 0, 0, 2, 1, 0),
         "The length of parameter (col4) is incorrect\n"),
    list(ctl(letters[1:2], col4 = c(0, 0)), ped_matrix(1, 0, 0, 2, 1, 0), "Parameter (fg) missing\n"),
    list(list(col4 = -1, fg = 0), ped_matrix(1, 0, 0), "Parameter (levels) missing\n"),
    list(ctl(1:2, fg = 0), ped_matrix(1, 0, 0, 2, 1, 0), "The type of parameter (levels) is incorrect\n"),
    list(ctl(letters[1:2], fg = 0), c(1L, 0L, 0L, 2L, 1L, 0L),
         "Error: the pedigree must be a matrix with 3 columns\n"),
    list(ctl(letters[1:2], fg = 0), matrix(c(1L, 2L, 0L, 1L), 2),
         "Error: the pedigree must be a matrix with 3 columns\n"),
    list(ctl(letters[1:2], fg = 0), matrix(c(1, 2, 0, 1.5, 0, 0), 2),
         "Error: pedigree record 2 holds a code outside 0 to the number of individuals\n")
  )
  for (cs in cases) {
    msg <- NA_character_
    capture.output(msg <- err_msg(sortped(cs[[1]], cs[[2]])))
    expect_identical(msg, cs[[3]])
  }
  # Whole numbers stored as doubles are codes like any other.
  expect_identical(sortped(ctl(letters[1:2], fg = 0), matrix(c(1, 2, 0, 1, 0, 0), 2))[[1]],
                   c(1L, 2L, 0L, 1L, 0L, 0L))
  expect_error(.Call("sortped", ctl(letters[1:2], fg = 0), PACKAGE = "lumexa"),
               "Incorrect number of arguments")
})
