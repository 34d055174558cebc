# Included by the checks of the deliverables' symbol and import tables:
# from BLOCKS (the build's TARN_BLOCKS, comma-separated), SOURCE_DIR (the
# project's top directory) and the one list of the adapter library's
# operations, sets
#   blocks                the block names,
#   operation_ordinals    every operation's ordinal,
#   operation_<block>     the operation the block's source calls, and
#   ordinal_<block>       its ordinal.
# A block whose source calls no operation, or more than one, stops the check.
string(REPLACE "," ";" blocks "${BLOCKS}")
if(NOT blocks)
  message(FATAL_ERROR "no blocks given (-DBLOCKS=...)")
endif()

file(STRINGS ${SOURCE_DIR}/interfaces/include/tarn/can_operations.inc lines REGEX "^TARN_CAN_OPERATION\\(")
set(operation_ordinals)
set(operation_names)
foreach(line IN LISTS lines)
  if(line MATCHES "^TARN_CAN_OPERATION\\(([0-9]+), *([A-Za-z_][A-Za-z0-9_]*)\\)$")
    list(APPEND operation_ordinals ${CMAKE_MATCH_1})
    list(APPEND operation_names ${CMAKE_MATCH_2})
    set(ordinal_of_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
  endif()
endforeach()

foreach(block IN LISTS blocks)
  file(READ ${SOURCE_DIR}/blocks/${block}.cpp source)
  set(called)
  foreach(operation IN LISTS operation_names)
    if(source MATCHES "[^A-Za-z0-9_]${operation}\\(")
      list(APPEND called ${operation})
    endif()
  endforeach()
  list(LENGTH called count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "blocks/${block}.cpp calls '${called}': a block calls exactly one operation")
  endif()
  set(operation_${block} ${called})
  set(ordinal_${block} ${ordinal_of_${called}})
endforeach()
