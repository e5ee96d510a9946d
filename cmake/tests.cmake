include(GoogleTest)
find_package(GTest REQUIRED)

# Stand-ins for the R callbacks, so engine tests run without R.
file(GLOB LUMEXA_TEST_DOUBLES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/doubles/*.cpp)
add_library(lumexa_test_doubles STATIC ${LUMEXA_TEST_DOUBLES})
target_include_directories(lumexa_test_doubles PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(lumexa_test_doubles PUBLIC lumexa_engine)

# The tests' main: a fresh fit context for every test.
add_library(lumexa_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/unit/test_main.cpp)
# The main clears the test doubles' hooks between tests, which also links the stand-ins of the
# engine's R callbacks into every test program.
target_link_libraries(lumexa_test_main PUBLIC lumexa_test_doubles lumexa_engine GTest::gtest)

# The files tests/unit/*_test.cpp link into one executable, unit_tests: linking the static engine
# into an executable per file cost more than compiling the files. ctest
# gets one entry per TEST, each run in its own process (or one entry per program, see
# LUMEXA_TEST_ENTRY_PER_PROGRAM). A file that replaces something
# process-wide (a global operator new, ld --wrap seams) gets an executable of its own, named
# after the file, so the rest of the suite keeps the ordinary definitions. Under the sanitizers
# the files link into a few executables, grouped by the first letter of their names: the one
# instrumented executable took a second to start (its globals are registered and poisoned at
# every start), once per ctest entry, while an executable per file paid a link of the whole
# instrumented engine for each file. A group costs about what one file's executable costs to
# start, and a new file joins the group of its letter without moving any other file.
set(LUMEXA_SANITIZED_TEST_GROUPS a-b c-e f-h i-m n-q r s t-u v-z)
file(GLOB LUMEXA_UNIT_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/*_test.cpp)
set(LUMEXA_SHARED_UNIT_TESTS "")
set(LUMEXA_OWN_UNIT_TESTS "")
set(LUMEXA_GROUPED_UNIT_TESTS "")
foreach(src ${LUMEXA_UNIT_TESTS})
  file(READ ${src} _text)
  if(_text MATCHES "operator (new|delete)[ ]*\\(|__wrap_")
    list(APPEND LUMEXA_OWN_UNIT_TESTS ${src})
  elseif(LUMEXA_SANITIZE)
    list(APPEND LUMEXA_GROUPED_UNIT_TESTS ${src})
  else()
    list(APPEND LUMEXA_SHARED_UNIT_TESTS ${src})
  endif()
endforeach()

# Test executables link as position-dependent programs, with gold where the toolchain has it. ctest
# starts a test executable once per TEST: as a PIE, an instrumented executable carried over a
# million relative relocations (the sanitizers' per-global records), and applying them at every
# start cost more than the test itself. Without them, and with gold, the links are cheaper too.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=gold" LUMEXA_LINKER_GOLD)
set(LUMEXA_TEST_LINK_OPTIONS -no-pie)
if(LUMEXA_LINKER_GOLD)
  list(APPEND LUMEXA_TEST_LINK_OPTIONS -fuse-ld=gold)
endif()

# The test framework's header, precompiled once and shared by every test executable (their flags
# are the same), instead of parsed again in each test file. A compiler launcher such as ccache does
# not cache a compilation that reads a precompiled header, so there it is off unless asked for.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(_lumexa_test_pch_default OFF)
else()
  set(_lumexa_test_pch_default ON)
endif()
option(LUMEXA_TEST_PCH "Precompile the test framework's header for the unit tests" ${_lumexa_test_pch_default})
set(LUMEXA_TEST_PCH_OWNER "")

# Batches of test files that compile as one translation unit (see cmake/unit-test-batches.cmake).
# A batch is a source property, so each tree applies it to whichever executable holds the files.
include(${PROJECT_SOURCE_DIR}/cmake/unit-test-batches.cmake)
option(LUMEXA_TEST_BATCHES "Compile the unit test files in batches" ON)
if(LUMEXA_TEST_BATCHES)
  set(_lumexa_batch_index 0)
  foreach(batch ${LUMEXA_UNIT_TEST_BATCHES})
    math(EXPR _lumexa_batch_index "${_lumexa_batch_index} + 1")
    separate_arguments(batch UNIX_COMMAND "${batch}")
    foreach(name ${batch})
      set(src ${PROJECT_SOURCE_DIR}/tests/unit/${name}.cpp)
      if(EXISTS ${src})
        set_source_files_properties(${src} PROPERTIES UNITY_GROUP batch${_lumexa_batch_index})
      endif()
    endforeach()
  endforeach()
endif()

# One ctest entry per test program instead of one per test. An instrumented program costs about
# half a CPU second to start and to check for leaks at exit (a plain one ~0.07 s), paid once per
# test otherwise. tests/run-gtest-program.sh still counts each test (into
# LUMEXA_TEST_COUNTS_DIR, which scripts/run-tests.sh sums) and, when a run fails, runs the
# program's tests again one per process so that each failure and leak is reported on its own.
option(LUMEXA_TEST_ENTRY_PER_PROGRAM "One ctest entry per unit test program" ${LUMEXA_SANITIZE})
set(LUMEXA_TEST_COUNTS_DIR ${PROJECT_BINARY_DIR}/test-counts)

function(lumexa_unit_test_executable name)
  add_executable(${name} ${ARGN})
  if(LUMEXA_TEST_BATCHES)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # A test fixture in an anonymous namespace is the ordinary pattern; the warning meant for
    # headers fires because a batched file is included rather than compiled as the main file.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE lumexa_test_main lumexa_test_doubles lumexa_engine GTest::gtest)
  target_link_options(${name} PRIVATE ${LUMEXA_TEST_LINK_OPTIONS})
  # The test files themselves compile without optimisation (about a fifth cheaper than -O1): the
  # work they check runs in the engine, built with the tree's flags; their own code is set-up
  # and comparisons.
  target_compile_options(${name} PRIVATE -O0)
  if(LUMEXA_TEST_PCH)
    if(LUMEXA_TEST_PCH_OWNER)
      target_precompile_headers(${name} REUSE_FROM ${LUMEXA_TEST_PCH_OWNER})
    else()
      target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
      set(LUMEXA_TEST_PCH_OWNER ${name} PARENT_SCOPE)
    endif()
  endif()
  if(LUMEXA_TEST_ENTRY_PER_PROGRAM)
    add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/run-gtest-program.sh
                                  $<TARGET_FILE:${name}> ${LUMEXA_TEST_COUNTS_DIR})
    set_tests_properties(${name} PROPERTIES LABELS unit WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS unit WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  endif()
endfunction()

if(LUMEXA_SHARED_UNIT_TESTS)
  lumexa_unit_test_executable(unit_tests ${LUMEXA_SHARED_UNIT_TESTS})
endif()
# Each file goes to the first group whose letter range holds its name's first character (the
# last group takes anything else), so every file lands in exactly one group.
set(_lumexa_groups_left ${LUMEXA_GROUPED_UNIT_TESTS})
list(LENGTH LUMEXA_SANITIZED_TEST_GROUPS _lumexa_group_count)
set(_lumexa_group_index 0)
foreach(range ${LUMEXA_SANITIZED_TEST_GROUPS})
  math(EXPR _lumexa_group_index "${_lumexa_group_index} + 1")
  string(REPLACE "-" ";" _bounds ${range})
  list(GET _bounds 0 _first)
  list(GET _bounds -1 _last)
  set(_members "")
  set(_rest "")
  foreach(src ${_lumexa_groups_left})
    get_filename_component(_name ${src} NAME)
    string(SUBSTRING ${_name} 0 1 _initial)
    string(TOLOWER ${_initial} _initial)
    if(_lumexa_group_index EQUAL _lumexa_group_count OR
       (NOT _initial STRLESS _first AND NOT _initial STRGREATER _last))
      list(APPEND _members ${src})
    else()
      list(APPEND _rest ${src})
    endif()
  endforeach()
  set(_lumexa_groups_left ${_rest})
  if(_members)
    string(REPLACE "-" "_" _suffix ${range})
    lumexa_unit_test_executable(unit_tests_${_suffix} ${_members})
  endif()
endforeach()
foreach(src ${LUMEXA_OWN_UNIT_TESTS})
  get_filename_component(name ${src} NAME_WE)
  lumexa_unit_test_executable(${name} ${src})
endforeach()

# R-level tests: install the package into a private library from this build tree, then one
# ctest entry per testthat file.
if(LUMEXA_WITH_R AND NOT LUMEXA_SANITIZE)
  set(LUMEXA_RLIB ${PROJECT_BINARY_DIR}/rlib)
  add_test(NAME r_install
           COMMAND ${CMAKE_COMMAND} -E env LUMEXA_BUILD_DIR=${PROJECT_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR}/scripts/r-install.sh ${LUMEXA_RLIB})
  set_tests_properties(r_install PROPERTIES FIXTURES_SETUP rpkg LABELS r)
  file(GLOB LUMEXA_R_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/testthat/test-*.R)
  foreach(src ${LUMEXA_R_TESTS})
    get_filename_component(name ${src} NAME_WE)
    add_test(NAME r_${name}
             COMMAND ${RSCRIPT_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/run-testthat-file.R ${LUMEXA_RLIB} ${src})
    # ctest runs several R files at once: one BLAS thread each keeps the dense references from
    # oversubscribing the machine, and idle OpenMP threads sleep instead of spinning (run-tests.sh
    # sets the same; ctest run by hand needs it too).
    set_tests_properties(r_${name} PROPERTIES FIXTURES_REQUIRED rpkg LABELS r
                         ENVIRONMENT "OPENBLAS_NUM_THREADS=1;OMP_WAIT_POLICY=passive")
  endforeach()
endif()

if(LUMEXA_WITH_R)
  add_test(NAME exports_only_entry_points
           COMMAND ${PROJECT_SOURCE_DIR}/tests/check-exports.sh $<TARGET_FILE:lumexa> ${LUMEXA_EXPORT_MAP})
  set_tests_properties(exports_only_entry_points PROPERTIES LABELS unit)
  # Nothing the library prints goes past R's console (sink, capture.output) to standard output.
  add_test(NAME prints_only_on_r_console
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/check-console-imports.sh $<TARGET_FILE:lumexa>)
  set_tests_properties(prints_only_on_r_console PROPERTIES LABELS unit)
endif()
add_test(NAME prints_only_on_r_console_cases
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/check-console-imports-test.sh
                 ${PROJECT_SOURCE_DIR}/tests/check-console-imports.sh ${CMAKE_CXX_COMPILER})
set_tests_properties(prints_only_on_r_console_cases PROPERTIES LABELS unit)

# The engine folders stay in layers: no two of them include each other.
add_test(NAME include_graph COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/include-graph.sh ${PROJECT_SOURCE_DIR}/src/engine)
set_tests_properties(include_graph PROPERTIES LABELS unit)
add_test(NAME include_graph_cases COMMAND bash ${PROJECT_SOURCE_DIR}/tests/include-graph-test.sh
                                          ${PROJECT_SOURCE_DIR}/scripts/include-graph.sh)
set_tests_properties(include_graph_cases PROPERTIES LABELS unit)

# Functions and files stay short enough to read: see scripts/size-check.sh for the limits.
add_test(NAME size_check COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/size-check.sh ${PROJECT_SOURCE_DIR}/src)
set_tests_properties(size_check PROPERTIES LABELS unit)
add_test(NAME size_check_cases COMMAND bash ${PROJECT_SOURCE_DIR}/tests/size-check-test.sh
                                       ${PROJECT_SOURCE_DIR}/scripts/size-check.sh)
set_tests_properties(size_check_cases PROPERTIES LABELS unit)
