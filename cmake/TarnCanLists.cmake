# The adapter library's two lists, read the same way by the build and by the
# checks that run as scripts (cmake -P): interfaces/include/tarn/
# can_operations.inc, the operations and their ordinals, and
# can_adapter_extras.inc, the stand-in's extras. Every entry of either is one
# line MACRO(first, name[, (parameters)]).

# tarn_read_can_lists(<include dir>): sets TARN_CAN_OPERATIONS, one
# "ordinal=name" item per operation, and TARN_CAN_EXTRAS, the extras' names,
# each in its list's order. A line that cannot be read, or a list without
# any entry, stops the build.
function(tarn_read_can_lists dir)
  foreach(list IN ITEMS "can_operations.inc;TARN_CAN_OPERATION" "can_adapter_extras.inc;TARN_CAN_EXTRA")
    list(GET list 0 file)
    list(GET list 1 macro)
    file(STRINGS ${dir}/tarn/${file} lines REGEX "^${macro}\\(")
    set(${macro})
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^${macro}\\(([A-Za-z0-9_]+), *([A-Za-z_][A-Za-z0-9_]*)(, *\\(.*\\))?\\)$")
        message(FATAL_ERROR "${file}: cannot read '${line}'")
      endif()
      list(APPEND ${macro} "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
    endforeach()
    if(NOT ${macro})
      message(FATAL_ERROR "${file} lists nothing")
    endif()
  endforeach()
  list(TRANSFORM TARN_CAN_EXTRA REPLACE "^[^=]*=" "")
  set(TARN_CAN_OPERATIONS ${TARN_CAN_OPERATION} PARENT_SCOPE)
  set(TARN_CAN_EXTRAS ${TARN_CAN_EXTRA} PARENT_SCOPE)
endfunction()
