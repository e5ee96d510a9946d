# The reference BLAS/LAPACK and OpenBLAS in one process, each under its own symbol prefix:
# `van_` for the reference routines, `opt_` for OpenBLAS. Both are linked statically from
# private renamed copies made in the build tree, so neither path can bind to the BLAS that R
# itself has loaded into the process, whichever implementation that is.
#
# Provides:
#   lumexa_blas                INTERFACE target: the renamed archives and their run time
#   lumexa_blas_archives       custom target that builds the renamed archives
#   LUMEXA_BLAS_ARCHIVES       the archive paths, in link order
#   LUMEXA_BLAS_RUNTIME_LIBS   what the archives need at run time (besides OpenMP)

set(_lumexa_arch_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
# Debian's generic libblas.a/liblapack.a follow the alternatives system and may be OpenBLAS, so
# the reference archives are taken from their own directories (the renaming step checks them).
find_file(LUMEXA_REFERENCE_BLAS_ARCHIVE libblas.a PATHS ${_lumexa_arch_dir}/blas NO_DEFAULT_PATH
          DOC "Static archive of the reference BLAS")
find_file(LUMEXA_REFERENCE_LAPACK_ARCHIVE liblapack.a PATHS ${_lumexa_arch_dir}/lapack NO_DEFAULT_PATH
          DOC "Static archive of the reference LAPACK")
find_file(LUMEXA_OPENBLAS_ARCHIVE libopenblas.a
          PATHS ${_lumexa_arch_dir}/openblas-openmp ${_lumexa_arch_dir}/openblas-pthread NO_DEFAULT_PATH
          DOC "Static archive of OpenBLAS (LP64, OpenMP build preferred)")
foreach(_v LUMEXA_REFERENCE_BLAS_ARCHIVE LUMEXA_REFERENCE_LAPACK_ARCHIVE LUMEXA_OPENBLAS_ARCHIVE)
  if(NOT ${_v})
    message(FATAL_ERROR "${_v} not found: install libblas-dev, liblapack-dev and libopenblas-openmp-dev "
                        "(scripts/install-deps.sh) or set ${_v} to the archive's path")
  endif()
endforeach()
foreach(_tool CMAKE_LINKER CMAKE_NM CMAKE_OBJCOPY CMAKE_AR)
  if(NOT ${_tool})
    message(FATAL_ERROR "${_tool} not found: install binutils")
  endif()
endforeach()

# The routines the engine calls through its dispatch wrappers.
set(_lumexa_blas_entries dgemm_ dgemv_ ddot_ dpotrf_ dlauum_ dtrtri_ dgesvdx_)
# Kept besides them: version probes that let the tests prove which implementation each prefix
# holds, and the reference routines the tests use as independent oracles.
set(_lumexa_van_entries ${_lumexa_blas_entries} ilaver_ dsytrf_ dsytri_ dpotri_ dgetrf_ dsyev_)
set(_lumexa_opt_entries ${_lumexa_blas_entries} openblas_get_config)

set(_lumexa_blas_dir ${PROJECT_BINARY_DIR}/blas)
set(_lumexa_van_archive ${_lumexa_blas_dir}/libvan_reference.a)
set(_lumexa_opt_archive ${_lumexa_blas_dir}/libopt_openblas.a)
set(_lumexa_rename ${PROJECT_SOURCE_DIR}/cmake/blas-rename.sh)
string(JOIN " " _lumexa_van_list ${_lumexa_van_entries})
string(JOIN " " _lumexa_opt_list ${_lumexa_opt_entries})

add_custom_command(
  OUTPUT ${_lumexa_van_archive}
  COMMAND bash ${_lumexa_rename} ${CMAKE_LINKER} ${CMAKE_NM} ${CMAKE_OBJCOPY} ${CMAKE_AR}
          van_ reference ${_lumexa_van_archive} "${_lumexa_van_list}"
          ${LUMEXA_REFERENCE_LAPACK_ARCHIVE} ${LUMEXA_REFERENCE_BLAS_ARCHIVE}
  DEPENDS ${_lumexa_rename} ${LUMEXA_REFERENCE_LAPACK_ARCHIVE} ${LUMEXA_REFERENCE_BLAS_ARCHIVE}
  COMMENT "Reference BLAS/LAPACK under the prefix van_"
  VERBATIM)
add_custom_command(
  OUTPUT ${_lumexa_opt_archive}
  COMMAND bash ${_lumexa_rename} ${CMAKE_LINKER} ${CMAKE_NM} ${CMAKE_OBJCOPY} ${CMAKE_AR}
          opt_ openblas ${_lumexa_opt_archive} "${_lumexa_opt_list}" ${LUMEXA_OPENBLAS_ARCHIVE}
  DEPENDS ${_lumexa_rename} ${LUMEXA_OPENBLAS_ARCHIVE}
  COMMENT "OpenBLAS under the prefix opt_"
  VERBATIM)
add_custom_target(lumexa_blas_archives DEPENDS ${_lumexa_van_archive} ${_lumexa_opt_archive})

set(LUMEXA_BLAS_ARCHIVES ${_lumexa_van_archive} ${_lumexa_opt_archive})
set(LUMEXA_BLAS_RUNTIME_LIBS -lgfortran -lquadmath -lpthread -lm)

add_library(lumexa_blas INTERFACE)
add_dependencies(lumexa_blas lumexa_blas_archives)
target_link_libraries(lumexa_blas INTERFACE ${LUMEXA_BLAS_ARCHIVES} ${LUMEXA_BLAS_RUNTIME_LIBS} OpenMP::OpenMP_CXX)

# Test seam: the dispatch test wraps every renamed entry point the wrappers call (ld --wrap),
# so it can count which implementation ran without any state in the engine.
function(_lumexa_blas_test_seam)
  if(TARGET blas_dispatch_test)
    set(_wraps "")
    foreach(_p van_ opt_)
      foreach(_e ${_lumexa_blas_entries})
        list(APPEND _wraps "LINKER:--wrap=${_p}${_e}")
      endforeach()
    endforeach()
    target_link_options(blas_dispatch_test PRIVATE ${_wraps})
  endif()
endfunction()
cmake_language(DEFER CALL _lumexa_blas_test_seam)
