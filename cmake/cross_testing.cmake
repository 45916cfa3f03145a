# Tests of a cross-build: GoogleTest is built from Debian's sources (package googletest) with the
# cross compiler, and the tests run under the toolchain's emulator (Wine for Windows) in a Wine
# prefix of this build directory.
set(OSTREL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for a cross-build")
if(NOT EXISTS ${OSTREL_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${OSTREL_GTEST_SOURCE_DIR} (package googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${OSTREL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main)
  # Their code is not ours to hold to -Werror.
  target_compile_options(${target} PRIVATE -w)
  if(NOT TARGET GTest::${target})
    add_library(GTest::${target} ALIAS ${target})
  endif()
endforeach()

if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  # Wine gets a prefix of its own, no display and none of its optional downloads.
  set(OSTREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  set(OSTREL_TEST_ENVIRONMENT WINEPREFIX=${OSTREL_WINEPREFIX} WINEDEBUG=-all
                              "WINEDLLOVERRIDES=mscoree,mshtml=")
  # Made once before the first test, so that parallel tests do not race to make it.
  add_test(NAME wine_prefix
           COMMAND sh -c "wineboot --init >/dev/null 2>&1; wineserver -w")
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix
                       ENVIRONMENT "${OSTREL_TEST_ENVIRONMENT}"
                       ENVIRONMENT_MODIFICATION "DISPLAY=unset:")
endif()
