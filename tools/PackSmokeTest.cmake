# Runs vantrel-pack as a user would: a small payload packs into an image of
# the expected size and format field; a payload of odd length and a missing
# option are refused with their own exit codes, the latter in one line with a
# pointer to --help; -V names the program and its version.
#   cmake -DPACK=<path to vantrel-pack> -DWORK=<scratch folder> [-DEMULATOR=wine] -P PackSmokeTest.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(run_pack expected_rc)
  execute_process(COMMAND ${EMULATOR} "${PACK}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${expected_rc}")
    message(FATAL_ERROR "vantrel-pack ${ARGN}: exit code ${rc}, expected ${expected_rc}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

run_pack(0 -V)
if(NOT out MATCHES "^vantrel-pack \\(Vantrel Updater\\) [0-9]")
  message(FATAL_ERROR "vantrel-pack -V printed \"${out}\"")
endif()

file(WRITE "${WORK}/payload.bin" "0123456789abcdef")
run_pack(0 --format 0.2 --model QD431C --version 10.05 --payload "${WORK}/payload.bin" --out "${WORK}/lens.dfu")
file(SIZE "${WORK}/lens.dfu" size)
if(NOT size EQUAL 44)
  message(FATAL_ERROR "image of a 16-byte payload behind a \"0.2\" header: ${size} bytes, expected 44")
endif()
file(READ "${WORK}/lens.dfu" format OFFSET 4 LIMIT 8 HEX)
if(NOT format STREQUAL "302e320000000000")
  message(FATAL_ERROR "format field ${format}, expected \"0.2\" padded with zero bytes")
endif()

file(WRITE "${WORK}/odd.bin" "abcdef")
run_pack(1 --format 0.2 --model QD431C --version 10.05 --payload "${WORK}/odd.bin" --out "${WORK}/odd.dfu")
if(EXISTS "${WORK}/odd.dfu")
  message(FATAL_ERROR "a refused payload still left an image behind")
endif()
run_pack(2 --format 0.2 --model QD431C --payload "${WORK}/payload.bin" --out "${WORK}/lens.dfu")
string(REPLACE "\r" "" err "${err}")
if(NOT err MATCHES "^[^\n]*missing option --version\nTry \"[^\n]*vantrel-pack[^\n]* --help\" for the options.\n$")
  message(FATAL_ERROR "a usage error should be one line and a pointer to --help, not:\n${err}")
endif()
