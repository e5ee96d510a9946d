# Whole fits side by side: lumexa (whole fit, per iteration, and where `perf` is available a
# per-step profile of the fit), lme4 (models lmer can express), one CHOLMOD numeric factorisation
# of the same mixed-model equations (R's Matrix: AMD, supernodal) and gremlin (animal models),
# each in its own R process on one thread (lumexa on the THREADS given). Not part of CI; run
# through bench/whole_fit.sh.
#
#   Rscript bench/whole_fit.R [case ...]
# A case is "animal <animals>" (y = sex + animal over a generated pedigree: 10 generations in
# herds of 50 animals per generation, sires from a small pool of the generation before, dams
# from the same herd in the three generations before, 5% unknown parents, the founders without
# records), "randmate <animals>" (the same model over a random-mating pedigree, see make_randmate)
# or "crossed <records>" (an InstEval-like y ~ service + (1|s) + (1|d) +
# (1|dept:service): 3 000 students x 1 100 instructors, 14 departments, 2 service levels).
# Environment: LUMEXA_LIB (library holding lumexa), PEER_LIB (library holding gremlin),
# WORKSPACE (lumexa workspace words, default 3e7), LUMEXA_BLAS (the fit's use.blas option:
# "standard" for the reference routines, "openblas"), PROFILE=0 turns the per-step profile off,
# PEERS=0 times lumexa and CHOLMOD only, REPEATS=<k> keeps the fastest of k lumexa fits,
# THREADS=<k>[,<k>...] fits each case with each "threads" option listed (THREADS=1,2,4,8 gives
# the threads column: a row per count, its speed-up over the first count and its log-likelihood
# less the first count's).
args <- commandArgs(trailingOnly = TRUE)
self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
root <- dirname(dirname(self))
libs <- Filter(nzchar, c(Sys.getenv("LUMEXA_LIB"), Sys.getenv("PEER_LIB")))
.libPaths(c(libs, .libPaths()))
workspace <- as.numeric(Sys.getenv("WORKSPACE", "3e7"))
blas <- Sys.getenv("LUMEXA_BLAS", "")
# The fits' "threads" options (the other engines stay on one thread); a worker gets its own.
thread_counts <- pmax(1L, as.integer(strsplit(trimws(Sys.getenv("THREADS", "1")), "[ ,]+")[[1]]))
threads <- max(1L, as.integer(Sys.getenv("LUMEXA_FIT_THREADS", thread_counts[1])))

# ---- data ---------------------------------------------------------------------------------------
# Breeding values down the pedigree (Mendelian sampling by the number of known parents) and one
# record per animal after the founders' generation: y = 10 + sex + u + e, var(e) = 2.
animal_records <- function(p1, p2, gen, sex) {
  n <- length(p1)
  u <- numeric(n)
  z <- rnorm(n)
  for (i in seq_len(n)) {
    k <- (p1[i] > 0L) + (p2[i] > 0L)
    u[i] <- (if (p1[i] > 0L) u[p1[i]] / 2 else 0) + (if (p2[i] > 0L) u[p2[i]] / 2 else 0) +
      sqrt(c(1, 0.75, 0.5)[k + 1L]) * z[i]
  }
  rec <- which(gen > 0L)
  df <- data.frame(y = 10 + (sex[rec] == "M") + u[rec] + rnorm(length(rec), sd = sqrt(2)),
                   sex = sex[rec], animal = factor(rec, levels = seq_len(n)))
  list(kind = "animal", size = n, data = df, p1 = p1, p2 = p2)
}

make_animal <- function(n) {
  set.seed(1)
  per_gen <- max(50L, n %/% 10L)
  herds <- max(1L, per_gen %/% 50L)
  gen <- (seq_len(n) - 1L) %/% per_gen
  herd <- ((seq_len(n) - 1L) %% per_gen) %% herds
  p1 <- p2 <- integer(n)
  for (g in seq_len(max(gen))) {
    kids <- which(gen == g)
    # Each herd uses 3 of the generation's artificial-insemination sires; dams come from the
    # same herd in the three generations before.
    sires <- sample(which(gen == g - 1L), max(20L, per_gen %/% 500L))
    herd_sires <- matrix(sample(sires, 3L * herds, replace = TRUE), 3L)
    p1[kids] <- herd_sires[cbind(sample.int(3L, length(kids), replace = TRUE), herd[kids] + 1L)]
    back <- pmin(g, sample.int(3L, length(kids), replace = TRUE))
    slot <- herd[kids] + herds * sample.int(per_gen %/% herds, length(kids), replace = TRUE) - herds
    p2[kids] <- pmin((g - back) * per_gen + 1L + slot, (g - back + 1L) * per_gen)
    p2[kids][p2[kids] == p1[kids]] <- 0L
    p1[kids][runif(length(kids)) < 0.05] <- 0L
    p2[kids][runif(length(kids)) < 0.05] <- 0L
  }
  animal_records(p1, p2, gen, factor(sample(c("F", "M"), n, TRUE)))
}

# Random mating across generations: 10 generations of equal size, half of each sex; about 15% of
# the males breed (drawn once per male), sires from those of the three generations before, dams
# from any female of those generations, 8% of sires and of dams unknown; the same model as
# "animal". Fills the factor far more than the herd pedigree.
make_randmate <- function(n) {
  set.seed(3)
  per_gen <- max(2L, n %/% 10L)
  gen <- (seq_len(n) - 1L) %/% per_gen
  male <- runif(n) < 0.5
  breeds <- male & runif(n) < 0.15
  p1 <- p2 <- integer(n)
  for (g in seq_len(max(gen))) {
    kids <- which(gen == g)
    pool <- gen >= g - 3L & gen < g
    sires <- which(pool & breeds)
    dams <- which(pool & !male)
    if (length(sires)) p1[kids] <- sires[sample.int(length(sires), length(kids), replace = TRUE)]
    if (length(dams)) p2[kids] <- dams[sample.int(length(dams), length(kids), replace = TRUE)]
    p1[kids][runif(length(kids)) < 0.08] <- 0L
    p2[kids][runif(length(kids)) < 0.08] <- 0L
  }
  animal_records(p1, p2, gen, factor(ifelse(male, "M", "F")))
}

make_crossed <- function(records) {
  set.seed(2)
  ns <- 3000L; nd <- 1100L; ndept <- 14L
  s <- sample.int(ns, records, replace = TRUE)
  d <- sample.int(nd, records, replace = TRUE)
  dept_of_d <- sample.int(ndept, nd, replace = TRUE)
  service <- factor(sample(0:1, records, TRUE, prob = c(0.6, 0.4)))
  dept <- dept_of_d[d]
  ds <- interaction(factor(dept, levels = seq_len(ndept)), service, sep = "_")
  y <- 3 + 0.1 * (service == "1") + rnorm(ns, sd = 0.3)[s] + rnorm(nd, sd = 0.5)[d] +
    rnorm(nlevels(ds), sd = 0.1)[as.integer(ds)] + rnorm(records, sd = 1.2)
  df <- data.frame(y = y, service = service, s = factor(s, levels = seq_len(ns)),
                   d = factor(d, levels = seq_len(nd)), ds = ds)
  list(kind = "crossed", size = records, data = df)
}

# ---- workers (one per R process) ----------------------------------------------------------------
# Seconds of CPU of the R process itself (one thread): on a loaded machine the wall clock also
# counts the time the process waits for a core.
cpu_of <- function(t) t[["user.self"]] + t[["sys.self"]]

report <- function(...) {
  x <- list(...)
  cat("RESULT", paste0(names(x), "=", vapply(x, function(v) format(v, digits = 15), ""), collapse = " "), "\n")
}

ainverse_of <- function(cs) {
  par <- list(nan = length(cs$p1), groups = 0L, groupOffset = 0, fmode = 0L, xlink = 0L, method = 0L,
              selfing = 0, ibl = 0L, inBreed = 0, mgs = 0L, debug = 0L, pmat = as.integer(rbind(cs$p1, cs$p2)),
              fgsx = numeric(length(cs$p1)))
  .Call("ainverse", par, PACKAGE = "lumexa")
}

lumexa_objects <- function(cs) {
  for (f in c("helper-objects.R", "helper-models.R")) source(file.path(root, "tests", "testthat", f))
  if (cs$kind == "animal") {
    o <- lmx_model(cs$data, y ~ sex, ~ animal, workspace = workspace)
    n <- cs$size
    attr(o$data, "model.terms")$random$Vars$animal$FunGroup <- "vm"
    attr(o$data, "model.terms")$random$Vars$animal$Fun <- "vm"
    o$known <- list(obj = list(A = cs$ainv),
                    info = list(animal = list(singG = "", inverse = 1L, sparse = 1L, kelmoro = 0L,
                                              logdet = NA_real_, geneticGroups = c(0L, 0L), Source = "A")),
                    mef = list())
    o$G <- list(animal = list(variance = list(model = "vm", size = n, initial = NA),
                              animal = list(initial = c(animal = 0.5), tgamma = "G", con = "P")))
  } else {
    o <- lmx_model(cs$data, y ~ service, ~ s + d + ds, workspace = workspace)
  }
  if (nzchar(blas)) o$opts$use.blas <- blas
  if (threads > 1L) o$opts$threads <- threads
  o
}

worker <- function(engine, file) {
  cs <- readRDS(file)
  if (engine %in% c("lumexa", "lumexa-first")) {
    suppressPackageStartupMessages(library(lumexa))
    o <- lumexa_objects(cs)
    # The fit stopped after its first iteration: set-up, ordering and post-fit without the
    # iterations that follow, so that the difference times those alone.
    if (engine == "lumexa-first") o$opts$maxit <- 1L
    t <- system.time(fit <- .Call("zl_main", o$data, o$known, o$resid, o$G, o$pred, o$opts, PACKAGE = "lumexa"))
    vp <- fit$vparameters
    report(fit_s = t[["elapsed"]], cpu_s = cpu_of(t), iterations = ncol(fit$trace), converged = fit$converge,
           loglik = fit$loglik - fit$nedf / 2 * log(2 * pi), sigma2 = fit$sigma2,
           components = paste(format(signif(fit$sigma2 * vp[names(vp) != "units!R"], 5)), collapse = "/"))
  } else if (engine == "lme4") {
    suppressPackageStartupMessages(library(lme4))
    t <- system.time(m <- lmer(y ~ service + (1 | s) + (1 | d) + (1 | ds), cs$data, REML = TRUE))
    vc <- as.data.frame(VarCorr(m))
    vc <- vc[match(c("s", "d", "ds"), vc$grp), ]
    it <- m@optinfo$feval
    report(fit_s = t[["elapsed"]], cpu_s = cpu_of(t), iterations = it, converged = 1L, loglik = as.numeric(logLik(m)),
           sigma2 = sigma(m)^2, components = paste(format(signif(vc$vcov, 5)), collapse = "/"))
  } else if (engine == "gremlin") {
    suppressPackageStartupMessages(library(gremlin))
    A <- Matrix::sparseMatrix(i = cs$ainv[, 1], j = cs$ainv[, 2], x = cs$ainv[, 3], symmetric = TRUE,
                              dims = c(cs$size, cs$size))
    A <- as(as(A, "generalMatrix"), "CsparseMatrix")
    dimnames(A) <- list(as.character(seq_len(cs$size)), as.character(seq_len(cs$size)))
    t <- system.time(g <- gremlin(y ~ sex, random = ~ animal, data = cs$data, ginverse = list(animal = A), v = 0))
    im <- g$itMat
    th <- g$grMod$thetav
    report(fit_s = t[["elapsed"]], cpu_s = cpu_of(t), iterations = nrow(im), converged = 1L,
           loglik = im[nrow(im), "loglik"], sigma2 = NA,
           components = paste(format(signif(th[-length(th)], 5)), collapse = "/"))
  } else if (engine == "cholmod") {
    suppressPackageStartupMessages(library(Matrix))
    df <- cs$data
    X <- sparse.model.matrix(if (cs$kind == "animal") ~ sex else ~ service, df)
    if (cs$kind == "animal") {
      Z <- sparseMatrix(i = seq_len(nrow(df)), j = as.integer(df$animal), x = 1, dims = c(nrow(df), cs$size))
      G <- 2 * sparseMatrix(i = cs$ainv[, 1], j = cs$ainv[, 2], x = cs$ainv[, 3], symmetric = TRUE,
                            dims = c(cs$size, cs$size))
    } else {
      Z <- t(rbind(fac2sparse(df$s, drop.unused.levels = FALSE), fac2sparse(df$d, drop.unused.levels = FALSE),
                   fac2sparse(df$ds, drop.unused.levels = FALSE)))
      G <- Diagonal(ncol(Z), 2)
    }
    W <- cbind(X, Z)
    C <- crossprod(W) + bdiag(Matrix(0, ncol(X), ncol(X)), G)
    C <- as(forceSymmetric(C), "CsparseMatrix")
    L <- Cholesky(C, perm = TRUE, super = TRUE)
    t_num <- min(sapply(1:3, function(k) system.time(update(L, C))[["elapsed"]]))
    # The CPU time of one factorisation, from enough of them in a row to pass the clock's grain.
    reps <- max(1L, ceiling(0.5 / max(t_num, 1e-3)))
    t_cpu <- min(sapply(1:3, function(k) cpu_of(system.time(for (r in seq_len(reps)) update(L, C))) / reps))
    # On a copy without cached factors: Cholesky() on C, which carries L's, returns a copy of it.
    fresh <- function() {
      Cx <- C
      Cx@factors <- list()
      Cholesky(Cx, perm = TRUE, super = TRUE)
    }
    t_full <- min(sapply(1:3, function(k) system.time(fresh())[["elapsed"]]))
    report(numeric_s = t_num, numeric_cpu_s = t_cpu, analyse_and_factor_s = t_full, equations = nrow(C),
           factor_nnz = length(as(L, "CsparseMatrix")@x))
  }
}

if (length(args) >= 1 && args[1] == "--worker") {
  worker(args[2], args[3])
  quit(save = "no")
}

# ---- driver -------------------------------------------------------------------------------------
cases <- if (length(args)) args else c("animal 2000", "animal 20000", "crossed 73000")
peers <- Sys.getenv("PEERS", "1") != "0"
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
perf <- Sys.getenv("PROFILE", "1") != "0" && nzchar(Sys.which("perf"))
if (!have("lumexa")) stop("lumexa is not installed in LUMEXA_LIB or the default libraries")
tmp <- tempfile("whole_fit")
dir.create(tmp)
on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
env <- c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1", "OMP_THREAD_LIMIT=1")

run_worker <- function(engine, file, profile = NULL, nthreads = thread_counts[1]) {
  out <- file.path(tmp, paste0(engine, ".out"))
  cmd <- c(rscript, "--vanilla", self, "--worker", engine, file)
  if (!is.null(profile)) cmd <- c("perf", "record", "-q", "-F", "997", "-o", profile, "--", cmd)
  env_e <- if (startsWith(engine, "lumexa") && nthreads > 1L)
    c(paste0("OMP_NUM_THREADS=", nthreads), "OPENBLAS_NUM_THREADS=1") else env
  if (startsWith(engine, "lumexa")) env_e <- c(env_e, paste0("LUMEXA_FIT_THREADS=", nthreads))
  status <- system2("env", c(env_e, shQuote(cmd)), stdout = out, stderr = out)
  line <- grep("^RESULT", readLines(out), value = TRUE)
  if (status != 0 || !length(line)) {
    message(engine, " failed:\n", paste(tail(readLines(out), 8), collapse = "\n"))
    return(NULL)
  }
  kv <- strsplit(strsplit(sub("^RESULT ", "", trimws(line[1])), " ")[[1]], "=")
  setNames(lapply(kv, `[`, 2), vapply(kv, `[`, "", 1))
}

# The fastest (in CPU) of REPEATS runs of a lumexa worker (peers run once: they take far longer).
repeats <- max(1L, as.integer(Sys.getenv("REPEATS", "1")))
fastest <- function(engine, file, nthreads = thread_counts[1]) {
  best <- NULL
  for (k in seq_len(if (startsWith(engine, "lumexa")) repeats else 1L)) {
    r <- run_worker(engine, file, nthreads = nthreads)
    if (!is.null(r) && (is.null(best) || as.numeric(r$cpu_s) < as.numeric(best$cpu_s))) best <- r
  }
  best
}

# Where the fit's time goes, from the symbols of a sampled profile.
steps <- list(
  ordering = "ordering|w6veorb|eorb|identical_row_groups",
  absorption = "w6vxxail|w6vxil|absor|elimination|supernode|w6vxs|symbolic|scatterrow|shuffled|putxij|reorder",
  `inverse elements` = "w6vwva|w6vwvi|inverse_elements|node_pass|ai::.*push",
  `BLAS kernels` = "^d[a-z]+_$|dgemm|dsyrk|dtrsm|dgemv|dtrmm|dpotrf|ddot|daxpy|kernel",
  `structures and G-inverses` = "varstruct|vs_driver|w6vvar|w6vvrw|structure|ginverse|known|ainv",
  assembly = "assembl|add_design|w6vll|design_rows|w6vsmi|coef_store|reset_store",
  `working variables, AI, scores` = "working_var|ai_matrix|w6vai|scores|update::|w6vsc|record_working",
  `sorting` = "sortix|index_sort|introsort|insertion_sort",
  `set-up and post-fit` = "aixfac|aidsgn|design_setup|column_codings|airhat|leverage|predict|tvk::",
  `memory (alloc, zero, copy)` = "malloc|calloc|free|memset|memcpy|memmove|clear_page|munmap|mmap|fill_assign|_int_|make_storage")
# Shares of the samples taken in the engine's library and the C library it calls; the rest of the
# process (R start-up, loading packages) is left out.
per_step <- function(profile) {
  rep <- suppressWarnings(system2("perf", c("report", "-i", profile, "--stdio", "--no-children", "--sort", "dso,sym",
                                             "--percent-limit", "0.01"), stdout = TRUE, stderr = FALSE))
  rep <- grep("^ +[0-9.]+% +(lumexa\\.so|libc|libgomp|libm)", rep, value = TRUE)
  pct <- as.numeric(sub("^ +([0-9.]+)%.*", "\\1", rep))
  sym <- sub("^ +[0-9.]+% +[^ ]+ +\\[[^]]*\\] +", "", rep)
  which_step <- vapply(sym, function(s) {
    for (k in names(steps)) if (grepl(steps[[k]], s, ignore.case = TRUE)) return(k)
    "other"
  }, "")
  if (nzchar(Sys.getenv("SHOW_OTHER"))) print(head(data.frame(pct, sym)[which_step == "other", ], 25))
  top <- head(order(-pct), 6)
  attr_top <- sprintf("%5.1f%% %s", 100 * pct[top] / sum(pct), substr(sym[top], 1, 70))
  structure(100 * tapply(pct, factor(which_step, levels = c(names(steps), "other")), sum) / sum(pct),
            top = attr_top)
}

rows <- list()
profiles <- list()
for (c in cases) {
  parts <- strsplit(c, " +")[[1]]
  cs <- switch(parts[1], animal = make_animal(as.integer(parts[2])), randmate = make_randmate(as.integer(parts[2])),
               make_crossed(as.integer(parts[2])))
  if (cs$kind == "animal") {
    suppressPackageStartupMessages(library(lumexa))
    cs$ainv <- ainverse_of(cs)
  }
  file <- file.path(tmp, "case.rds")
  saveRDS(cs, file)
  chol <- run_worker("cholmod", file)
  tchol <- if (is.null(chol)) NA else as.numeric(chol$numeric_s)
  tchol_cpu <- if (is.null(chol)) NA else as.numeric(chol$numeric_cpu_s)
  engines <- c("lumexa", if (peers && cs$kind == "crossed") "lme4", if (peers && cs$kind == "animal") "gremlin")
  base <- NULL  # the lumexa fit on the first thread count
  runs <- do.call(rbind, lapply(engines, function(e)
    data.frame(e = e, nt = if (e == "lumexa") thread_counts else 1L, stringsAsFactors = FALSE)))
  for (run in seq_len(nrow(runs))) {
    e <- runs$e[run]
    nt <- runs$nt[run]
    if (e != "lumexa" && !have(e)) {
      message("skipping ", e, ": not installed (PEER_LIB)")
      next
    }
    r <- fastest(e, file, nt)
    if (is.null(r)) next
    if (e == "lumexa" && is.null(base)) base <- r
    fit_s <- as.numeric(r$fit_s); it <- as.integer(r$iterations)
    cpu_s <- as.numeric(r$cpu_s)
    step_s <- step_cpu <- NA
    if (e == "lumexa" && it > 1) {
      first <- fastest("lumexa-first", file, nt)
      it1 <- if (is.null(first)) NA else as.integer(first$iterations)
      if (!is.na(it1) && it > it1) {
        step_s <- (fit_s - as.numeric(first$fit_s)) / (it - it1)
        step_cpu <- (cpu_s - as.numeric(first$cpu_s)) / (it - it1)
      }
    }
    rows[[length(rows) + 1]] <- data.frame(
      case = c, equations = if (is.null(chol)) NA else as.integer(chol$equations), engine = e,
      threads = nt, fit_s = fit_s,
      speedup = if (e == "lumexa") as.numeric(base$fit_s) / fit_s else NA,
      dloglik = if (e == "lumexa") signif(as.numeric(r$loglik) - as.numeric(base$loglik), 3) else NA,
      iterations = it, iter_s = fit_s / it, step_s = step_s, chol_s = tchol, iter_per_chol = fit_s / it / tchol,
      step_per_chol = step_s / tchol, cpu_s = cpu_s, step_cpu_s = step_cpu, chol_cpu_s = tchol_cpu,
      step_cpu_per_chol = step_cpu / tchol_cpu, loglik = round(as.numeric(r$loglik), 3), components = r$components,
      check.names = FALSE)
  }
  if (perf) {
    prof <- file.path(tmp, "perf.data")
    if (!is.null(run_worker("lumexa", file, prof))) profiles[[c]] <- per_step(prof)
    unlink(prof)
  }
}
cat("\nWhole fits (lumexa on the threads given, the others on one; speedup: fit_s on the first",
    "\nthread count over fit_s on this one; dloglik: log-likelihood less the first count's;",
    "\niter_s = fit_s / iterations, set-up included; step_s: one later iteration, from",
    "\nthe fit less a fit stopped after its first iteration (maxit = 1); chol_s: one CHOLMOD numeric",
    "\nfactorisation of the same equations; lme4 iterations are deviance evaluations; loglik constants",
    "\ndiffer between engines, compare components: random-effect variances; the *_cpu_* columns are the",
    "\nsame from the CPU seconds of the process, which a loaded machine does not inflate)\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 4)
if (length(profiles)) {
  cat("\nWhere one lumexa fit spends its time (% of samples, perf):\n")
  tab <- do.call(cbind, profiles)
  print(round(tab, 1))
  for (c in names(profiles)) cat("\nTop symbols,", c, "\n", paste0("  ", attr(profiles[[c]], "top"), "\n"), sep = "")
} else if (!perf) {
  cat("\nNo per-step profile: perf is not available (or PROFILE=0).\n")
}
