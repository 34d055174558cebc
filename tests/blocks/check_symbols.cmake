# Checks the dynamic symbol tables of the native deliverables, as nm prints
# them:
#   cmake -DNM=<nm> -DBIN_DIR=<dir> -DBLOCKS=<a,b,...> -DSOURCE_DIR=<top> -P check_symbols.cmake
# Every deliverable exports mexFunction and mexfilerequiredapiversion and
# nothing else, takes exactly its one operation from the adapter library, and
# tarn_open alone takes the atom calls.
cmake_minimum_required(VERSION 3.25)

# The blocks and the operation each takes.
include(${CMAKE_CURRENT_LIST_DIR}/block_operations.cmake)

set(failures)
macro(fail text)
  string(REPLACE ";" ", " _failure "${text}")
  list(APPEND failures "${_failure}")
endmacro()

# The names nm lists for <file> with <option>, sorted.
function(dynamic_symbols file option var)
  execute_process(COMMAND ${NM} -D ${option} ${file} OUTPUT_VARIABLE dump ERROR_VARIABLE error RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -D ${option} ${file} failed: ${error}")
  endif()
  string(REPLACE "\n" ";" lines "${dump}")
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f ]* [A-Za-z] ([^ @]+)")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(SORT names)
  set(${var} "${names}" PARENT_SCOPE)
endfunction()

foreach(block IN LISTS blocks)
  set(name ${block}.mexa64)
  set(file ${BIN_DIR}/${name})
  if(NOT EXISTS ${file})
    fail("${name} is missing")
    continue()
  endif()

  dynamic_symbols(${file} --defined-only exports)
  if(NOT "${exports}" STREQUAL "mexFunction;mexfilerequiredapiversion")
    fail("${name} exports '${exports}', not mexFunction and mexfilerequiredapiversion only")
  endif()

  dynamic_symbols(${file} --undefined-only imports)
  set(operations ${imports})
  list(FILTER operations INCLUDE REGEX "^can_")
  if(NOT "${operations}" STREQUAL "${operation_${block}}")
    fail("${name} takes '${operations}' from the adapter library, not ${operation_${block}} alone")
  endif()
  foreach(call IN ITEMS GlobalFindAtomA GlobalDeleteAtom)
    if(block STREQUAL "tarn_open" AND NOT call IN_LIST imports)
      fail("${name} does not take ${call}")
    elseif(NOT block STREQUAL "tarn_open" AND call IN_LIST imports)
      fail("${name} takes ${call}")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Dynamic symbols:\n  ${text}")
endif()
message(STATUS "Dynamic symbols of the deliverables in ${BIN_DIR}: as expected")
