# R has its own BLAS/LAPACK loaded in the process. The library R loaded must carry both of its
# implementations privately (reference under van_, OpenBLAS under opt_) and leave no standard
# BLAS/LAPACK name to be bound to R's copy, nor export one.
blas_names <- c("dgemm_", "dgemv_", "ddot_", "dpotrf_", "dlauum_", "dtrtri_", "dgesvdx_",
                "xerbla_", "lsame_", "ilaenv_")

nm_lines <- function(...) {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  system2(nm, c(...), stdout = TRUE)
}
symbol_names <- function(lines) sub("@.*$", "", sub("^.* ", "", trimws(lines)))

loaded_library <- function() {
  dll <- getLoadedDLLs()[["lumexa"]]
  expect_false(is.null(dll))
  dll[["path"]]
}

test_that("the loaded library binds no standard BLAS/LAPACK name", {
  path <- loaded_library()
  undefined <- symbol_names(nm_lines("-D", "--undefined-only", shQuote(path)))
  expect_length(intersect(undefined, blas_names), 0)
  expect_length(grep("^(van|opt)_", undefined, value = TRUE), 0)
  exported <- symbol_names(nm_lines("-D", "--defined-only", shQuote(path)))
  expect_length(intersect(exported, blas_names), 0)
  expect_length(grep("^(van|opt)_", exported, value = TRUE), 0)
})

test_that("the loaded library holds the reference routines and OpenBLAS under their prefixes", {
  path <- loaded_library()
  all_symbols <- nm_lines("--defined-only", shQuote(path))
  skip_if(length(all_symbols) == 0, "the library's symbol table was stripped")
  defined <- symbol_names(all_symbols)
  for (routine in c("dgemm_", "dgemv_", "ddot_", "dpotrf_", "dlauum_", "dtrtri_", "dgesvdx_")) {
    expect_true(paste0("van_", routine) %in% defined, info = routine)
    expect_true(paste0("opt_", routine) %in% defined, info = routine)
  }
  # OpenBLAS's own run time came along with its routines; the reference side has none of it.
  expect_true("opt_openblas_get_config" %in% defined)
  expect_length(grep("^van_(openblas|gotoblas)", defined, value = TRUE), 0)
})
