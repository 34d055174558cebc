# The Windows build: module-definition files of the adapter library made from
# the one list of its operations, the ordinal-only import library the
# deliverables link, self-contained binaries, and Wine to run the tests when
# cross-compiling.

# Every program and library carries its own C and C++ runtime, so a
# deliverable's imports are the adapter library and Windows' own DLLs.
if(MINGW)
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# TARN_CAN_OPERATIONS, TARN_CAN_EXTRAS and tarn_can_def come from
# TarnTargets.cmake.

# The import library the deliverables link instead of the adapter library
# itself: the operations by ordinal alone, from the same module-definition
# file as CanAdapter.lib, the import library of the vendor's CanAdapter.dll
# that the package ships (TarnRealHost.cmake).
if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "the Windows build needs the toolchain's dlltool (CMAKE_DLLTOOL)")
endif()
set(TARN_CAN_IMPORT_DEF ${PROJECT_BINARY_DIR}/CanAdapter-imports.def)
set(TARN_CAN_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/libCanAdapter-ordinals.a)
tarn_can_def(${TARN_CAN_IMPORT_DEF})
add_custom_command(OUTPUT ${TARN_CAN_IMPORT_LIBRARY}
  COMMAND ${CMAKE_DLLTOOL} --input-def ${TARN_CAN_IMPORT_DEF} --dllname CanAdapter.dll
          --output-lib ${TARN_CAN_IMPORT_LIBRARY}
  DEPENDS ${TARN_CAN_IMPORT_DEF}
  COMMENT "Import library of CanAdapter.dll, by ordinal")
add_custom_target(tarn_can_import_library DEPENDS ${TARN_CAN_IMPORT_LIBRARY})
add_library(tarn_can_ordinals INTERFACE)
target_link_libraries(tarn_can_ordinals INTERFACE ${TARN_CAN_IMPORT_LIBRARY})
add_dependencies(tarn_can_ordinals tarn_can_import_library)

# Cross-compiled tests run under Wine, in a prefix of the build's own so that
# nothing outside the build directory is needed or touched. Mono and Gecko are
# switched off: they would only slow the first start of a fresh prefix.
if(CMAKE_CROSSCOMPILING AND TARN_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TARN_WINE NAMES wine wine64 REQUIRED)
  set(TARN_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${TARN_WINE_PREFIX} WINEARCH=win64 WINEDEBUG=-all
      "WINEDLLOVERRIDES=mscoree,mshtml=" ${TARN_WINE})
  # The first start of a prefix takes a while; it is made once, in the build,
  # before any test program is listed or run.
  add_custom_command(OUTPUT ${TARN_WINE_PREFIX}.ready
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
    COMMAND ${CMAKE_COMMAND} -E touch ${TARN_WINE_PREFIX}.ready
    COMMENT "Making the Wine prefix for the tests")
  add_custom_target(tarn_wine_prefix DEPENDS ${TARN_WINE_PREFIX}.ready)
  # One wineserver for the whole test run, started before the first test and
  # stopped after the last, whichever tests are chosen. Left to itself it ends
  # as its last client does (Debian starts it so), and a test starting just
  # then found it going away ("recvmsg: Connection reset by peer") and failed
  # without running. One still running from the build, or from a run that was
  # cut short, is stopped first. The server and Wine's own services, which
  # the first program starts and which stay as long as the server, are given
  # no pipe of CTest's to hold open.
  find_program(TARN_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine REQUIRED)
  set(server env WINEPREFIX=${TARN_WINE_PREFIX} ${TARN_WINESERVER})
  list(JOIN server " " server)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " wine)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CTestCustom.cmake CONTENT [[
set(CTEST_CUSTOM_PRE_TEST
  "sh -c \"@server@ --kill 2>/dev/null || true\""
  "@server@ --wait"
  "sh -c \"@server@ --persistent </dev/null >/dev/null 2>&1\""
  "sh -c \"@wine@ wineboot </dev/null >/dev/null 2>&1\"")
set(CTEST_CUSTOM_POST_TEST "@server@ --kill")
]] @ONLY)
endif()
