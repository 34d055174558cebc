# Makes the package with CPack, unpacks it into a directory of its own (a
# name with a space, far from the build), checks that it holds exactly the
# files it should, and runs examples from there with the packaged tarnsim:
#   cmake -DCPACK=<cpack> -DCONFIG=<CPackConfig.cmake> -DGENERATOR=TGZ|ZIP -DPACKAGE=<file name>
#         -DWORK=<dir> -DEXPECTED=<file listing the paths> -DEXAMPLES=<examples dir>
#         [-DOBJDUMP=<objdump>] [-DSTAND_IN=<path in the package>] [-DEMULATOR=<command>] -P package_test.cmake
# OBJDUMP: each ELF file in bin must carry RUNPATH $ORIGIN. STAND_IN: copied
# into bin before the run, as the package README says for Windows.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CPACK} -G ${GENERATOR} --config ${CONFIG} -B ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT EXISTS ${WORK}/${PACKAGE})
  message(FATAL_ERROR "cpack made no ${PACKAGE} (exit ${status}):\n${output}")
endif()

set(unpacked "${WORK}/unpacked here")
file(MAKE_DIRECTORY "${unpacked}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${WORK}/${PACKAGE} WORKING_DIRECTORY "${unpacked}"
  RESULT_VARIABLE status ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${PACKAGE}: ${output}")
endif()
string(REGEX REPLACE "\\.(tar\\.gz|zip)$" "" top ${PACKAGE})
set(root "${unpacked}/${top}")
if(NOT IS_DIRECTORY "${root}")
  message(FATAL_ERROR "${PACKAGE} does not unpack into one directory ${top}")
endif()

set(failures)
file(GLOB_RECURSE found RELATIVE "${root}" "${root}/*")
list(SORT found)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
foreach(path IN LISTS expected)
  if(NOT path IN_LIST found)
    list(APPEND failures "lacks ${path}")
  endif()
endforeach()
foreach(path IN LISTS found)
  if(NOT path IN_LIST expected)
    list(APPEND failures "holds ${path}, which it should not")
  endif()
endforeach()

file(READ "${root}/README.md" readme)
if(NOT readme MATCHES "run under `tarnsim`, not in the real")
  list(APPEND failures "README.md does not say that the deliverables run under tarnsim, not in the real host")
endif()
# Every link of the package's Markdown files to a file (a picture, the
# license) points at a file of the package.
file(GLOB_RECURSE markdown RELATIVE "${root}" "${root}/*.md")
foreach(page IN LISTS markdown)
  file(READ "${root}/${page}" text)
  get_filename_component(dir "${root}/${page}" DIRECTORY)
  # Brackets and semicolons would cut CMake's lists in the wrong places.
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REGEX MATCHALL ">\\([^)]+\\)" links "${text}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^>\\(([^)#]*).*$" "\\1" target "${link}")
    if(target STREQUAL "" OR target MATCHES "^[a-z]+:")
      continue()
    endif()
    if(NOT EXISTS "${dir}/${target}")
      list(APPEND failures "${page} links ${target}, which the package does not hold")
    endif()
  endforeach()
endforeach()

file(READ "${root}/LICENSE" license)
if(NOT license MATCHES "^MIT License")
  list(APPEND failures "LICENSE is not the MIT license")
endif()

# Relocatable: every program and library finds the others beside it.
if(OBJDUMP)
  file(GLOB elf_files "${root}/bin/*.mexa64" "${root}/bin/tarnsim")
  foreach(file IN LISTS elf_files)
    execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump)
    if(NOT dump MATCHES "\n  RUNPATH +\\$ORIGIN\n")
      get_filename_component(name ${file} NAME)
      list(APPEND failures "bin/${name} does not carry RUNPATH $ORIGIN")
    endif()
  endforeach()
endif()

if(STAND_IN)
  file(COPY "${root}/${STAND_IN}" DESTINATION "${root}/bin")
endif()
file(GLOB tarnsim "${root}/bin/tarnsim" "${root}/bin/tarnsim.exe")
# The FMU example where the package holds its FMU, its bus log against the
# golden one too.
set(examples loopback bus_replay)
if(EXISTS "${root}/examples/fmu/ecu.fmu")
  list(APPEND examples fmu/ecu)
endif()
foreach(example IN LISTS examples)
  string(REPLACE "/" "-" name ${example})
  set(bus_log)
  if(EXISTS ${EXAMPLES}/${example}.log)
    set(bus_log --bus-log ${WORK}/${name}.log)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${EMULATOR} ${tarnsim}
                          run --check-bounds "${root}/examples/${example}.toml" --out ${WORK}/${name}.csv ${bus_log}
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    list(APPEND failures "the packaged tarnsim run examples/${example}.toml exited with ${status}: ${errors}")
    continue()
  endif()
  file(READ ${WORK}/${name}.csv trace)
  file(READ ${EXAMPLES}/${example}.csv golden)
  if(NOT trace STREQUAL golden)
    list(APPEND failures "the packaged examples/${example}.toml gives another trace than the golden one:\n${trace}")
  endif()
  if(bus_log)
    file(READ ${WORK}/${name}.log log)
    file(READ ${EXAMPLES}/${example}.log golden)
    if(NOT log STREQUAL golden)
      list(APPEND failures "the packaged examples/${example}.toml gives another bus log than the golden one:\n${log}")
    endif()
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${PACKAGE}:\n  ${text}")
endif()
message(STATUS "${PACKAGE}: as expected, and its examples run from where it is unpacked")
