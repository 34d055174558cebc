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

include(${SOURCE_DIR}/cmake/TarnCanLists.cmake)
tarn_read_can_lists(${SOURCE_DIR}/interfaces/include)
set(operation_ordinals)
set(operation_names)
foreach(item IN LISTS TARN_CAN_OPERATIONS)
  string(REPLACE "=" ";" item "${item}")
  list(GET item 0 ordinal)
  list(GET item 1 name)
  list(APPEND operation_ordinals ${ordinal})
  list(APPEND operation_names ${name})
  set(ordinal_of_${name} ${ordinal})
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
