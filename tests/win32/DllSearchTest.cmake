# A hid.dll or setupapi.dll lying beside a program (a web page's download in
# the Downloads folder, where the zip is unpacked) is never loaded by it:
#   1. neither program imports them (an import is looked for in the
#      program's folder first);
#   2. run beside stand-ins of both, with Wine told to prefer a native copy it
#      finds, `vantrel-flash list` leaves the stand-ins unloaded, while a
#      program that imports them, run the same way, loads them: the set-up
#      would catch a program that looks in its own folder.
#   cmake -DPROGRAMS=<exe;...> -DFLASH=<vantrel-flash> -DPROBE=<dll_probe> -DSTANDINS=<hid.dll;setupapi.dll>
#         -DOBJDUMP=<objdump> -DWORK=<scratch folder> [-DEMULATOR=wine] -P DllSearchTest.cmake
cmake_minimum_required(VERSION 3.25)
set(failures "")

if(OBJDUMP)
  foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND ${OBJDUMP} -p "${program}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
    string(TOLOWER "${imports}" imports)
    get_filename_component(name "${program}" NAME)
    if(NOT rc EQUAL 0 OR NOT imports)
      list(APPEND failures "cannot read the imports of ${name}")
    endif()
    foreach(dll hid.dll setupapi.dll)
      if("dll name: ${dll}" IN_LIST imports)
        list(APPEND failures "${name} imports ${dll}, which Windows looks for in the program's folder first")
      endif()
    endforeach()
  endforeach()
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY ${STANDINS} "${FLASH}" "${PROBE}" DESTINATION "${WORK}")
get_filename_component(flash_name "${FLASH}" NAME)
get_filename_component(probe_name "${PROBE}" NAME)
# Wine loads its own copy of a system library unless told to prefer a native
# one, which it then looks for where Windows would: the program's folder first.
if(EMULATOR)
  set(ENV{WINEDLLOVERRIDES} "$ENV{WINEDLLOVERRIDES};hid,setupapi=n,b")
endif()

# The stand-ins that left their mark, and the marks gone. A mark is named as
# the loader named the library ("HID.DLL" for an import of HID.DLL).
function(loaded out)
  file(GLOB marks "${WORK}/*.loaded")
  set(found "")
  foreach(mark IN LISTS marks)
    get_filename_component(dll "${mark}" NAME)
    string(REGEX REPLACE "\\.loaded$" "" dll "${dll}")
    string(TOLOWER "${dll}" dll)
    list(APPEND found ${dll})
  endforeach()
  if(marks)
    file(REMOVE ${marks})
  endif()
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${EMULATOR} "${WORK}/${probe_name}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
loaded(by_probe)
# On Windows itself setupapi.dll is a Known DLL on most versions: only hid.dll is sure to be planted there.
set(planted hid.dll)
if(EMULATOR)
  list(APPEND planted setupapi.dll)
endif()
foreach(dll IN LISTS planted)
  if(NOT dll IN_LIST by_probe)
    list(APPEND failures "the set-up plants nothing: a program importing ${dll} did not load the one beside it "
                         "(exit code ${rc}) ${out}${err}")
  endif()
endforeach()

# Run in that folder too, as from a command prompt opened there: neither the
# program's folder nor the current one may be searched.
execute_process(COMMAND ${EMULATOR} "${WORK}/${flash_name}" list WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
loaded(by_flash)
if(by_flash)
  list(JOIN by_flash " and " names)
  list(APPEND failures "${flash_name} list loaded ${names} from its own folder")
endif()
# The system's own libraries did their work: no lens (4) or some lens listed (0).
if(NOT rc MATCHES "^[04]$" OR "${out}${err}" MATCHES "Cannot list")
  list(APPEND failures "${flash_name} list beside the stand-ins: exit code ${rc}\n${out}${err}")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "DLL search:\n  ${text}")
endif()
list(JOIN by_probe " and " names)
message(STATUS "a program importing them loaded ${names} from its folder, ${flash_name} neither")
