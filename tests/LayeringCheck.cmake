# Fails when a layer includes a header of a layer above it: the update core,
# the device link, the HID layer and the simulated lens know no window, and
# the command line runs without one.
#   cmake -DROOT=<source dir> -P LayeringCheck.cmake
# Each rule: a folder, then the include prefixes it must not use.
set(rules
  "update|ui/,platform/window/,app/,tools/"
  "device|ui/,platform/window/,app/,tools/"
  "sim|ui/,platform/window/,app/,tools/,device/,platform/hid/"
  "platform/hid|ui/,platform/window/,app/,tools/,device/,update/"
  "tools|ui/,platform/window/,app/"
)
set(failures "")
foreach(rule IN LISTS rules)
  string(REPLACE "," ";" rule "${rule}")
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(SUBLIST parts 1 -1 forbidden)
  file(GLOB_RECURSE sources "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      foreach(prefix IN LISTS forbidden)
        if(line MATCHES "^#include \"${prefix}")
          file(RELATIVE_PATH shown "${ROOT}" "${source}")
          string(APPEND failures "  ${shown}: ${line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "headers included across the layers:\n${failures}")
endif()
