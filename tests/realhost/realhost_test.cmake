# Runs the package's real-host scripts in GNU Octave (realhost_test.m) from a
# copy of an unpacked package, then checks and runs what the build's own
# compiler kind really built from tarn_build's mex calls:
#   cmake -DOCTAVE=<octave-cli> -DSOURCE_DIR=<top> -DUNPACKED=<unpacked package> -DSYSTEM=Linux|Windows
#         -DKIND=g++|mingw -DCXX=<compiler> -DOBJDUMP=<objdump> -DBLOCKS=<a,b,...> -DWORK=<dir>
#         [-DCLANG=<clang> -DLLD_LINK=<lld-link> "-DEMULATOR=<command>"] -P realhost_test.cmake
# Linux (g++): every block carries RUNPATH $ORIGIN and needs the adapter
# library, tarn_open also the atom table; with the stand-in copied beside
# them, the packaged tarnsim runs the examples on them with the golden
# traces. Windows (MinGW-w64): the import and export tables as the Windows
# build's own checks want them (tests/windows/check_imports.cmake), the same
# runs under Wine, and a DLL linked against CanAdapter.lib by lld-link, as
# Microsoft's linker links the blocks, imports the operations by ordinal
# alone.
cmake_minimum_required(VERSION 3.25)

set(needed OCTAVE "GNU Octave (Debian: apt-get install octave)" CXX "the build's C++ compiler"
           OBJDUMP "objdump")
if(SYSTEM STREQUAL "Windows")
  list(APPEND needed CLANG "clang (Debian: apt-get install clang)" LLD_LINK "lld-link (Debian: apt-get install lld)")
endif()
while(needed)
  list(POP_FRONT needed tool what)
  if(NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "The real-host test needs ${what}, which is not installed: ${tool} is '${${tool}}'")
  endif()
endwhile()
if(NOT IS_DIRECTORY "${UNPACKED}")
  message(FATAL_ERROR "There is no unpacked package at ${UNPACKED}: the package test makes it")
endif()
string(REPLACE "," ";" blocks "${BLOCKS}")

# A copy of its own, under a path with a space, which the cases may change.
file(REMOVE_RECURSE "${WORK}")
set(copies "${WORK}/package copy")
file(MAKE_DIRECTORY "${copies}")
file(COPY "${UNPACKED}" DESTINATION "${copies}")
get_filename_component(top "${UNPACKED}" NAME)
set(root "${copies}/${top}")
set(built "${WORK}/built")
if(SYSTEM STREQUAL "Windows")
  set(tarnsim "${root}/bin/tarnsim.exe")
  set(mex_suffix .mexw64)
  # The packaged tarnsim.exe runs beside the stand-in, as the package README says.
  file(COPY "${root}/stand-in/CanAdapter.dll" DESTINATION "${root}/bin")
else()
  set(tarnsim "${root}/bin/tarnsim")
  set(mex_suffix .mexa64)
endif()

# The port plans, as tarnsim check prints them for the model of all six.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${EMULATOR} ${tarnsim}
                        check "${root}/examples/all_blocks.toml"
  OUTPUT_FILE ${WORK}/plans.txt RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tarnsim check examples/all_blocks.toml exited with ${status}: ${errors}")
endif()

file(WRITE ${WORK}/config.txt
  "package=${root}\nsystem=${SYSTEM}\nplans=${WORK}/plans.txt\n"
  "loopback_toml=${root}/examples/loopback.toml\nloopback_csv=${SOURCE_DIR}/examples/loopback.csv\n"
  "source=${SOURCE_DIR}\nbuild_kind=${KIND}\ncxx=${CXX}\nscratch=${WORK}/scratch\nbuilt_out=${built}\n")
execute_process(COMMAND ${OCTAVE} --norc --quiet --no-window-system ${CMAKE_CURRENT_LIST_DIR}/realhost_test.m
                        ${WORK}/config.txt
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message(STATUS "The real-host scripts in Octave:\n${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The real-host scripts' cases failed (exit ${status}):\n${errors}")
endif()
if(NOT EXISTS "${built}/tarn_open${mex_suffix}")
  message(FATAL_ERROR "The ${KIND} build of the real-host cases left no blocks in ${built}")
endif()

set(failures)
macro(fail text)
  list(APPEND failures "${text}")
endmacro()

# Runs the examples with golden traces that use only the six blocks, from
# the blocks in ${built}, with the stand-in beside them.
function(run_examples)
  foreach(example IN ITEMS loopback all_blocks)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${EMULATOR} ${tarnsim}
                            run --check-bounds --blocks ${built} "${root}/examples/${example}.toml"
                            --out ${WORK}/${example}.csv
      RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      fail("tarnsim run examples/${example}.toml on the blocks built from the mex calls exited with ${status}: ${errors}")
      continue()
    endif()
    file(READ ${WORK}/${example}.csv trace)
    file(READ ${SOURCE_DIR}/examples/${example}.csv golden)
    if(NOT trace STREQUAL golden)
      fail("examples/${example}.toml on the blocks built from the mex calls gives another trace:\n${trace}")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

if(SYSTEM STREQUAL "Linux")
  foreach(block IN LISTS blocks)
    execute_process(COMMAND ${OBJDUMP} -p ${built}/${block}.mexa64 OUTPUT_VARIABLE dump RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      fail("${block}.mexa64 is no shared object objdump reads")
      continue()
    endif()
    if(NOT dump MATCHES "\n  (RUNPATH|RPATH) +\\$ORIGIN\n")
      fail("${block}.mexa64 does not carry the run path $ORIGIN:\n${dump}")
    endif()
    file(READ ${SOURCE_DIR}/blocks/${block}.cpp source)
    set(expected libCanAdapter.so)
    if(source MATCHES "GlobalFindAtomA")
      list(APPEND expected libtarnatoms.so)
    endif()
    foreach(library IN ITEMS libCanAdapter.so libtarnatoms.so)
      string(REPLACE "." "\\." pattern ${library})
      set(needed FALSE)
      if(dump MATCHES "\n +NEEDED +${pattern}\n")
        set(needed TRUE)
      endif()
      if(library IN_LIST expected AND NOT needed)
        fail("${block}.mexa64 does not need ${library}")
      elseif(NOT library IN_LIST expected AND needed)
        fail("${block}.mexa64 needs ${library}, which it does not call")
      endif()
    endforeach()
  endforeach()
  file(COPY "${root}/bin/libCanAdapter.so" DESTINATION ${built})
  run_examples()
else()
  file(COPY "${root}/stand-in/CanAdapter.dll" DESTINATION ${built})
  execute_process(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DBIN_DIR=${built} "-DBLOCKS=${BLOCKS}"
                          -DSOURCE_DIR=${SOURCE_DIR} -P ${SOURCE_DIR}/tests/windows/check_imports.cmake
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    fail("the blocks built from the MinGW-w64 mex calls:\n${output}${errors}")
  endif()
  run_examples()

  # Microsoft's linker, played by lld-link: a DLL that calls every operation,
  # linked against the shipped CanAdapter.lib, imports each by ordinal alone.
  file(STRINGS ${SOURCE_DIR}/interfaces/include/tarn/can_operations.inc lines REGEX "^TARN_CAN_OPERATION\\(")
  set(probe "")
  set(calls "")
  set(ordinals)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^TARN_CAN_OPERATION\\(([0-9]+), *([A-Za-z_0-9]+)\\)$" "\\1;\\2" item "${line}")
    list(GET item 0 ordinal)
    list(GET item 1 name)
    list(APPEND ordinals ${ordinal})
    string(APPEND probe "void ${name}(void);\n")
    string(APPEND calls "  ${name}();\n")
  endforeach()
  file(WRITE ${WORK}/probe.c "${probe}__declspec(dllexport) void probe(void) {\n${calls}}\n")
  execute_process(COMMAND ${CLANG} --target=x86_64-pc-windows-msvc -c ${WORK}/probe.c -o ${WORK}/probe.obj
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(status EQUAL 0)
    execute_process(COMMAND ${LLD_LINK} /dll /noentry /nodefaultlib ${WORK}/probe.obj "${root}/real-host/CanAdapter.lib"
                            /out:${WORK}/probe.dll
      RESULT_VARIABLE status OUTPUT_VARIABLE errors ERROR_VARIABLE errors)
  endif()
  if(NOT status EQUAL 0)
    fail("lld-link does not link a DLL against CanAdapter.lib: ${errors}")
  else()
    execute_process(COMMAND ${OBJDUMP} -p ${WORK}/probe.dll OUTPUT_VARIABLE dump)
    string(REGEX MATCH "\tDLL Name: CanAdapter.dll\n[^\n]*\n([^\n]+\n)*" table "${dump}")
    string(REGEX MATCHALL "\n\t[0-9a-f]+\t +[0-9]+ +[^\n]+" entries "${table}")
    set(imported)
    foreach(entry IN LISTS entries)
      if(entry MATCHES "\t +0*([0-9]+) +<none>$")
        list(APPEND imported ${CMAKE_MATCH_1})
      else()
        fail("the DLL lld-link linked against CanAdapter.lib imports by name:${entry}")
      endif()
    endforeach()
    list(SORT imported COMPARE NATURAL)
    list(SORT ordinals COMPARE NATURAL)
    if(NOT imported STREQUAL ordinals)
      fail("the DLL lld-link linked against CanAdapter.lib imports the ordinals '${imported}', not '${ordinals}':\n${dump}")
    endif()
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "The blocks built from the real-host mex calls (${KIND}):\n  ${text}")
endif()
message(STATUS "The real-host scripts run in Octave, and the ${KIND} blocks built from their mex calls run under tarnsim")
