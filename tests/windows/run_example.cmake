# Runs one example model with the Windows tarnsim and compares its trace, byte
# for byte, with the model's golden trace, the one the native build gives:
#   cmake "-DEMULATOR=<command>" -DTARNSIM=<tarnsim.exe> -DMODEL=<model.toml>
#         -DEXPECTED=<model.csv> -DOUT=<trace.csv> -P run_example.cmake
# EMULATOR is empty when the build runs its own programs.
cmake_minimum_required(VERSION 3.25)

file(REMOVE ${OUT})
execute_process(COMMAND ${EMULATOR} ${TARNSIM} run ${MODEL} --out ${OUT}
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tarnsim run ${MODEL} exited with ${status}:\n${errors}")
endif()
file(READ ${OUT} trace)
file(READ ${EXPECTED} expected)
if(NOT trace STREQUAL expected)
  message(FATAL_ERROR "The trace of ${MODEL} differs from ${EXPECTED}.\nGot:\n${trace}\nExpected:\n${expected}")
endif()
