# Placeholder until the dual BLAS/LAPACK build lands: no provider linked yet.
add_library(lumexa_blas INTERFACE)
add_custom_target(lumexa_blas_archives)
set(LUMEXA_BLAS_ARCHIVES "")
set(LUMEXA_BLAS_RUNTIME_LIBS "")
