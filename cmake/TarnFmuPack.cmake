# Packs one FMU: cmake -DOUT=<file.fmu> -DSTAGE=<dir> [-DDESCRIPTION=<xml>]
#   [-DBINARY=<file> -DBINARY_ENTRY=binaries/<platform>/<name>] [-DRESOURCE_TEXT=<text>]
#   [-DMODE=<mode> -DESCAPE_DIR=<dir>] -P TarnFmuPack.cmake
# MODE makes a broken one for the tests: notzip (not a zip at all),
# truncated (the zip cut in half), corrupt (bytes in the middle overwritten),
# and, each beside a sound FMU's entries, an entry that would land outside the
# directory it is unpacked in: dotdot (../), absolute (a path in ESCAPE_DIR),
# backslash (..\), symlink (a link to ESCAPE_DIR and an entry through it).
# The names tar cannot write as such are written with a placeholder of the
# same length and put in place in the finished zip, in its local and central
# headers alike.
cmake_minimum_required(VERSION 3.25)

if(MODE STREQUAL "notzip")
  file(WRITE ${OUT} "This is not a zip file.\n")
  return()
endif()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/fmu)
set(entries)
if(DEFINED DESCRIPTION)
  file(COPY_FILE ${DESCRIPTION} ${STAGE}/fmu/modelDescription.xml)
  list(APPEND entries modelDescription.xml)
endif()
if(DEFINED BINARY)
  get_filename_component(dir ${STAGE}/fmu/${BINARY_ENTRY} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${BINARY} ${STAGE}/fmu/${BINARY_ENTRY})
  list(APPEND entries binaries)
endif()
if(DEFINED RESOURCE_TEXT)
  file(WRITE ${STAGE}/fmu/resources/value.txt "${RESOURCE_TEXT}\n")
  list(APPEND entries resources)
endif()

set(replace)  # pairs: placeholder;name
if(MODE STREQUAL "dotdot")
  file(WRITE ${STAGE}/escaped-dotdot.txt "escaped\n")
  list(APPEND entries ../escaped-dotdot.txt)
elseif(MODE STREQUAL "absolute")
  string(SUBSTRING "${ESCAPE_DIR}/absolute.txt" 1 -1 rest)
  file(WRITE ${STAGE}/fmu/Z${rest} "escaped\n")
  list(APPEND entries Z${rest})
  list(APPEND replace "Z${rest}" "/${rest}")
elseif(MODE STREQUAL "backslash")
  file(WRITE ${STAGE}/fmu/ZZZescaped-backslash.txt "escaped\n")
  list(APPEND entries ZZZescaped-backslash.txt)
  list(APPEND replace "ZZZescaped-backslash.txt" "..\\\\escaped-backslash.txt")
elseif(MODE STREQUAL "symlink")
  file(MAKE_DIRECTORY ${STAGE}/fmu/resources/lin2)
  file(CREATE_LINK ${ESCAPE_DIR} ${STAGE}/fmu/resources/link SYMBOLIC)
  file(WRITE ${STAGE}/fmu/resources/lin2/through-link.txt "escaped\n")
  list(APPEND entries resources/link resources/lin2/through-link.txt)
  list(APPEND replace "resources/lin2/" "resources/link/")
endif()

set(zip ${OUT})
if(MODE STREQUAL "truncated" OR MODE STREQUAL "corrupt")
  set(zip ${STAGE}/whole.zip)
endif()
file(REMOVE ${zip})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip "--mtime=2000-01-01 00:00:00 UTC" ${entries}
                WORKING_DIRECTORY ${STAGE}/fmu RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot pack ${OUT}")
endif()

while(replace)
  list(POP_FRONT replace from to)
  execute_process(COMMAND env LC_ALL=C sed -i "s|${from}|${to}|g" ${zip} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot rename an entry of ${zip}")
  endif()
endwhile()

file(SIZE ${zip} size)
math(EXPR half "${size} / 2")
if(MODE STREQUAL "truncated")
  execute_process(COMMAND head -c ${half} ${zip} OUTPUT_FILE ${OUT} RESULT_VARIABLE failed)
elseif(MODE STREQUAL "corrupt")
  file(COPY_FILE ${zip} ${OUT})
  execute_process(COMMAND dd if=/dev/zero of=${OUT} bs=1 seek=${half} count=64 conv=notrunc status=none
                  RESULT_VARIABLE failed)
endif()
if(failed)
  message(FATAL_ERROR "cannot damage ${OUT}")
endif()
