# GoogleTest for the cross build, compiled from its sources with the cross
# compiler (Debian's googletest package holds them; there is no MinGW build of
# the library to link).
set(TARN_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${TARN_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in TARN_GOOGLETEST_SOURCE_DIR (${TARN_GOOGLETEST_SOURCE_DIR}); "
                      "on Debian: apt-get install googletest")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with tarn" FORCE)
# Windows threads, not winpthreads, as GoogleTest's own Windows port expects.
set(gtest_disable_pthreads ON CACHE BOOL "GoogleTest without pthreads" FORCE)
add_subdirectory(${TARN_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
