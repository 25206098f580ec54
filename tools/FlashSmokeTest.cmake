# Runs vantrel-flash as a user or a script would, over the simulated lens:
# the exit code of each outcome, the window's words on the way out, JSON lines
# that parse, and `pack` writing the same image as vantrel-pack.
#   cmake -DFLASH=<vantrel-flash> -DPACK=<vantrel-pack> -DWORK=<scratch folder> [-DEMULATOR=wine] -P FlashSmokeTest.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# Runs the tool; fails unless it exits with `expected_rc` and its output holds `expected_text`.
function(run_flash expected_rc expected_text)
  execute_process(COMMAND ${EMULATOR} "${FLASH}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${expected_rc}")
    message(FATAL_ERROR "vantrel-flash ${ARGN}: exit code ${rc}, expected ${expected_rc}\n${out}${err}")
  endif()
  string(FIND "${out}${err}" "${expected_text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "vantrel-flash ${ARGN}: no \"${expected_text}\" in\n${out}${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# 4 KiB of payload: four blocks, quick at the simulated lens's USB pace.
string(REPEAT "0123456789abcdef" 256 payload)
file(WRITE "${WORK}/payload.bin" "${payload}")
set(image "${WORK}/QD431C.dfu")
run_flash(0 "wrote" pack --format 0.3 --model QD431C --version 10.05 --payload "${WORK}/payload.bin" --out "${image}")
execute_process(COMMAND ${EMULATOR} "${PACK}" --format 0.3 --model QD431C --version 10.05
                        --payload "${WORK}/payload.bin" --out "${WORK}/by-pack.dfu" RESULT_VARIABLE rc)
file(SHA256 "${image}" by_flash)
file(SHA256 "${WORK}/by-pack.dfu" by_pack)
if(NOT rc EQUAL 0 OR NOT by_flash STREQUAL by_pack)
  message(FATAL_ERROR "vantrel-flash pack and vantrel-pack wrote different images (vantrel-pack exit code ${rc})")
endif()

run_flash(0 "Exit codes:" --help)
run_flash(2 "update needs a firmware file" update --simulate)
run_flash(0 "Updated successfully. 1.05 -> 10.05" update --simulate "${image}")
run_flash(8 "Updated successfully. 1.05 -> 1.05, not 10.05" update --simulate=old-version "${image}")
run_flash(7 "Updated FAIL." update --simulate=fail "${image}")
run_flash(6 "Time out." update --simulate=stall "${image}")
run_flash(4 "No lens found within 0.2 s" update --simulate=lenses:0 --wait=0.2 "${image}")
run_flash(0 "2 lenses found" list --simulate=lenses:2)
run_flash(0 "\"id\":\"sim-2\"" list --simulate=lenses:2 --json)
# Two lenses: no silent pick; one named; all of them, the second of another model.
run_flash(2 "2 lenses are connected" update --simulate=lenses:2 "${image}")
run_flash(0 "sim-1: Updated successfully." update --simulate=lenses:2 --lens sim-1 "${image}")
run_flash(5 "sim-2: The firmware is for model" update --simulate=lenses:2 --all "${image}")
run_flash(4 "No lens sim-3 is connected" update --simulate=lenses:2 --lens=sim-3 "${image}")
run_flash(4 "No lens found" list --simulate=lenses:0)

file(WRITE "${WORK}/odd.dfu" "0123456")
run_flash(3 "unsupport file-3." info "${WORK}/odd.dfu")

run_flash(0 "\"event\":\"done\"" update --simulate --progress=json "${image}")
string(REPLACE "\n" ";" lines "${last_output}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(JSON event ERROR_VARIABLE problem GET "${line}" event)
  if(problem)
    message(FATAL_ERROR "not a JSON object with an event: ${line}\n${problem}")
  endif()
  if(event STREQUAL "progress")
    string(JSON percent GET "${line}" percent)
  endif()
endforeach()
if(NOT percent STREQUAL "100.0" AND NOT percent STREQUAL "100")
  message(FATAL_ERROR "the last progress line says ${percent}, not 100:\n${last_output}")
endif()
