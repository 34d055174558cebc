# Runs one example model with the Windows tarnsim, bounds checked, and compares
# its trace, byte for byte, with the model's golden trace, the one the native
# build gives, and its bus log with the golden bus log when the example has
# one:
#   cmake "-DEMULATOR=<command>" -DTARNSIM=<tarnsim.exe> -DMODEL=<model.toml>
#         -DEXPECTED=<model.csv> -DOUT=<trace.csv>
#         [-DEXPECTED_LOG=<model.log> -DOUT_LOG=<bus.log>] -P run_example.cmake
# EMULATOR is empty when the build runs its own programs.
cmake_minimum_required(VERSION 3.25)

file(REMOVE ${OUT})
set(bus_log)
if(EXPECTED_LOG)
  file(REMOVE ${OUT_LOG})
  set(bus_log --bus-log ${OUT_LOG})
endif()
execute_process(COMMAND ${EMULATOR} ${TARNSIM} run --check-bounds ${MODEL} --out ${OUT} ${bus_log}
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tarnsim run ${MODEL} exited with ${status}:\n${errors}")
endif()
file(READ ${OUT} trace)
file(READ ${EXPECTED} expected)
if(NOT trace STREQUAL expected)
  message(FATAL_ERROR "The trace of ${MODEL} differs from ${EXPECTED}.\nGot:\n${trace}\nExpected:\n${expected}")
endif()
if(EXPECTED_LOG)
  file(READ ${OUT_LOG} log)
  file(READ ${EXPECTED_LOG} expected_log)
  if(NOT log STREQUAL expected_log)
    message(FATAL_ERROR "The bus log of ${MODEL} differs from ${EXPECTED_LOG}.\nGot:\n${log}\nExpected:\n${expected_log}")
  endif()
endif()
