# One static library per source folder: every .cpp/.c in the folder (not in
# sub-folders) belongs to it, so adding a file needs no edit here.
function(ravelith_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
  set(_scope PUBLIC)
  if(NOT _srcs)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${name} ${_scope} ${PROJECT_SOURCE_DIR}/variant/src)
  if(ARGN)
    target_link_libraries(${name} ${_scope} ${ARGN})
  endif()
endfunction()

# What a test knows of the build: where the sources, the build tree and the
# driver are.
function(ravelith_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    RAVELITH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    RAVELITH_BINARY_DIR="${PROJECT_BINARY_DIR}"
    RAVELITH_DRIVER="$<TARGET_FILE:driver>")
  # Through a precompiled header GCC 12 no longer sees the standard library
  # as a system header and repeats its known false array-bounds and
  # string-overflow reports on inlined std::string copies (whether they show
  # depends on the length of the source path compiled into the tests).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  # The test files mostly drive the product code, which keeps its own
  # optimisation, and the test files are over half of the build: they are
  # compiled without optimisation or debug tables, which builds them about a
  # quarter faster (gtest's messages carry their file and line).  What a test
  # computes at length itself (an oracle, a simulation) goes in a helper file
  # of its folder, compiled with the product's flags.  (The precompiled
  # header gets the same flags, as it must.)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O0 -g0)
  endif()
endfunction()

# The *_test.cpp files of a test folder build into one executable
# (<folder>_tests, e.g. algo_cnv_tests), linked once; ctest still runs every
# test as a process of its own.  A file that adds to the process-wide
# registries (a test-only algo or annotator) keeps an executable of its own, so that no
# other test sees what it registers; so does a file listed in
# RAVELITH_TESTS_ALONE (one that checks what a program without some objects
# does).  RAVELITH_TEST_PER_FILE builds every file as its own executable
# instead (<folder>_<file>, e.g. base_coop_test), to build and run one file
# alone.
# Shared test helpers (*.cpp without the _test suffix) go into a small
# library linked to each test of the folder.
option(RAVELITH_TEST_PER_FILE "One test executable per test file instead of one per test folder" OFF)

# The executable that holds the tests of one test file, in out_var.
function(ravelith_test_target_of out_var file)
  get_property(_target GLOBAL PROPERTY "RAVELITH_TEST_TARGET_${file}")
  set(${out_var} "${_target}" PARENT_SCOPE)
endfunction()

function(ravelith_test_executable exe libs uses_driver)
  add_executable(${exe} ${ARGN})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/variant/src ${PROJECT_SOURCE_DIR}/variant/test)
  target_link_libraries(${exe} PRIVATE ${libs} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  ravelith_test_definitions(${exe})
  target_precompile_headers(${exe} REUSE_FROM rv_test_pch)
  # Tests that run the driver binary need it built first; lower layers do not
  # wait for it.
  if(uses_driver)
    add_dependencies(${exe} driver)
  endif()
  foreach(_t ${ARGN})
    set_property(GLOBAL PROPERTY "RAVELITH_TEST_TARGET_${_t}" ${exe})
  endforeach()
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

function(ravelith_tests dir)
  if(NOT RAVELITH_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB _helpers CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER _helpers EXCLUDE REGEX "_test\\.cpp$")
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/variant/test ${dir})
  string(REPLACE "/" "_" _prefix "${_rel}")
  set(_libs ${ARGN})
  if(NOT TARGET rv_testsupport)
    add_library(rv_testsupport STATIC ${PROJECT_SOURCE_DIR}/variant/test/support/test_util.cpp)
    target_include_directories(rv_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/variant/test)
    target_link_libraries(rv_testsupport PUBLIC GTest::gtest)
    target_compile_definitions(rv_testsupport PRIVATE RAVELITH_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  list(APPEND _libs rv_testsupport)
  # gtest.h and the standard headers take about half of a test file's
  # compile time: they are parsed once, into a header every test reuses.
  if(NOT TARGET rv_test_pch)
    add_library(rv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/variant/test/support/precompiled_headers.cpp)
    target_link_libraries(rv_test_pch PRIVATE GTest::gtest)
    target_include_directories(rv_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/variant/src ${PROJECT_SOURCE_DIR}/variant/test)
    ravelith_test_definitions(rv_test_pch)
    target_precompile_headers(rv_test_pch PRIVATE
      <gtest/gtest.h> <algorithm> <cmath> <cstdio> <cstdlib> <cstring> <map> <memory> <random> <set>
      <sstream> <string> <vector>)
  endif()
  if(_helpers)
    add_library(testhelp_${_prefix} STATIC ${_helpers})
    target_include_directories(testhelp_${_prefix} PUBLIC ${PROJECT_SOURCE_DIR}/variant/src ${PROJECT_SOURCE_DIR}/variant/test)
    target_link_libraries(testhelp_${_prefix} PUBLIC ${_libs} GTest::gtest)
    list(PREPEND _libs testhelp_${_prefix})
  endif()
  set(_grouped)
  set(_grouped_driver FALSE)
  foreach(_t ${_tests})
    file(READ ${_t} _body)
    string(FIND "${_body}" "RAVELITH_DRIVER" _driver_at)
    set(_uses_driver FALSE)
    if("rv_all" IN_LIST _libs OR NOT _driver_at EQUAL -1)
      set(_uses_driver TRUE)
    endif()
    # Registers a test-only algo or annotator, itself or through the folder's
    # test helpers (their objects are linked only where a file uses them).
    string(REGEX MATCH "\nTemplateAlgoBuilder<|registerAnnotatorBuilder\\(|test_annotators\\.h|pileup_caller_algo\\.h|vcf_echo_algo\\.h"
           _registers "${_body}")
    get_filename_component(_n ${_t} NAME_WE)
    if(RAVELITH_TEST_PER_FILE OR _registers OR _t IN_LIST RAVELITH_TESTS_ALONE)
      ravelith_test_executable(${_prefix}_${_n} "${_libs}" ${_uses_driver} ${_t})
    else()
      list(APPEND _grouped ${_t})
      if(_uses_driver)
        set(_grouped_driver TRUE)
      endif()
    endif()
  endforeach()
  if(_grouped)
    ravelith_test_executable(${_prefix}_tests "${_libs}" ${_grouped_driver} ${_grouped})
  endif()
endfunction()
