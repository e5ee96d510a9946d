# Seconds from SIGINT (what Ctrl-C sends) to the R error of an interrupted fit, at points spread
# over a whole fit. Each fit runs in an Rscript process of its own (R's SIGINT handler live, the
# fit on the threads asked for); the first, uninterrupted, gives the fit's length T, then one
# process per point is sent SIGINT at that fraction of T after its fit began. Not part of CI.
#
#   Rscript bench/interrupt_latency.R [case ...]
# Cases as in bench/whole_fit.R ("animal <animals>", "randmate <animals>", "crossed <records>").
# Environment: LUMEXA_LIB (library holding lumexa), WORKSPACE (default 3e7), THREADS (the fit's
# "threads" option, default 1), POINTS (fractions of T, default 0.05,0.15,...,0.95).
args <- commandArgs(trailingOnly = TRUE)
self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
root <- dirname(dirname(self))
libs <- Filter(nzchar, Sys.getenv("LUMEXA_LIB"))
.libPaths(c(libs, .libPaths()))
workspace <- as.numeric(Sys.getenv("WORKSPACE", "3e7"))
blas <- ""
threads <- max(1L, as.integer(Sys.getenv("THREADS", "1")))
points <- as.numeric(strsplit(Sys.getenv("POINTS", paste(seq(0.05, 0.95, 0.1), collapse = ",")), ",")[[1]])

# The data generators and the objects of bench/whole_fit.R (its function definitions only).
for (e in parse(file.path(root, "bench", "whole_fit.R"))) {
  if (is.call(e) && identical(e[[1]], as.name("<-")) && is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function")))
    eval(e, globalenv())
}

now <- function() as.numeric(Sys.time())

# One fit: "START t" when it begins, then "ERROR t message" or "DONE t".
if (length(args) >= 1 && args[1] == "--worker") {
  cs <- readRDS(args[2])
  out <- args[3]
  suppressPackageStartupMessages(library(lumexa))
  o <- lumexa_objects(cs)
  cat("START", format(now(), digits = 17), "\n", file = out)
  line <- tryCatch({
    .Call("zl_main", o$data, o$known, o$resid, o$G, o$pred, o$opts, PACKAGE = "lumexa")
    paste("DONE", format(now(), digits = 17))
  }, error = function(e) paste("ERROR", format(now(), digits = 17), gsub("\n", " ", conditionMessage(e))),
     interrupt = function(e) paste("OUTSIDE", format(now(), digits = 17)))
  cat(line, "\n", file = out, append = TRUE)
  quit(save = "no")
}

suppressPackageStartupMessages(library(lumexa))
tmp <- tempfile("latency")
dir.create(tmp)
on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")

# Starts a worker; returns its pid and output file.
start <- function(file, k) {
  out <- file.path(tmp, paste0("run", k, ".out"))
  pidf <- file.path(tmp, paste0("run", k, ".pid"))
  # A file of the case before would answer for this run.
  unlink(c(out, pidf))
  cmd <- sprintf("echo $$ > %s; exec env OMP_NUM_THREADS=%d OPENBLAS_NUM_THREADS=1 %s --vanilla %s --worker %s %s",
                 shQuote(pidf), threads, shQuote(rscript), shQuote(self), shQuote(file), shQuote(out))
  system2("sh", c("-c", shQuote(cmd)), wait = FALSE)
  while (!file.exists(pidf) || !length(readLines(pidf, warn = FALSE))) Sys.sleep(0.01)
  list(pid = as.integer(readLines(pidf)), out = out)
}
field <- function(out, tag) {
  l <- grep(paste0("^", tag, " "), if (file.exists(out)) readLines(out, warn = FALSE) else character(0), value = TRUE)
  if (length(l)) as.numeric(strsplit(l[1], " ")[[1]][2]) else NA
}
wait_for <- function(out, tags) {
  repeat {
    for (t in tags) if (!is.na(field(out, t))) return(t)
    Sys.sleep(0.005)
  }
}

cases <- if (length(args)) args else c("crossed 73000", "animal 100000")
rows <- list()
for (c in cases) {
  p <- strsplit(c, " ")[[1]]
  cs <- switch(p[1], animal = make_animal(as.integer(p[2])), randmate = make_randmate(as.integer(p[2])),
               crossed = make_crossed(as.integer(p[2])))
  if (cs$kind == "animal") cs$ainv <- ainverse_of(cs)
  file <- file.path(tmp, "case.rds")
  saveRDS(cs, file)
  w <- start(file, 0)
  if (wait_for(w$out, c("DONE", "ERROR")) == "ERROR") stop(c, ": ", paste(readLines(w$out), collapse = " "))
  T <- field(w$out, "DONE") - field(w$out, "START")
  for (k in seq_along(points)) {
    w <- start(file, k)
    wait_for(w$out, "START")
    t0 <- field(w$out, "START")
    Sys.sleep(max(0, t0 + points[k] * T - now()))
    sent <- now()
    tools::pskill(w$pid, tools::SIGINT)
    how <- wait_for(w$out, c("ERROR", "DONE", "OUTSIDE"))
    rows[[length(rows) + 1]] <- data.frame(case = c, threads = threads, fit_s = round(T, 2), at = points[k],
                                           sent_s = round(sent - t0, 2), outcome = how,
                                           latency_s = if (how == "ERROR") round(field(w$out, how) - sent, 3) else NA)
  }
}
res <- do.call(rbind, rows)
print(res, row.names = FALSE)
cat("\nlatency (s): median", median(res$latency_s[res$outcome == "ERROR"]), "max",
    max(res$latency_s[res$outcome == "ERROR"]), "\n")
