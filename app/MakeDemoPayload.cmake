# Writes the raw payload of the demo's sample image at OUT: 64 KiB of
# readable filler, 1024 lines of 64 bytes (any bytes do for the simulated lens).
cmake_minimum_required(VERSION 3.25)
set(line "QD431C sample firmware: for the simulated lens, not a real one.\n")
string(LENGTH "${line}" length)
if(NOT length EQUAL 64)
  message(FATAL_ERROR "the sample line holds ${length} bytes, expected 64")
endif()
set(text "")
foreach(i RANGE 1023)
  string(APPEND text "${line}")
endforeach()
file(WRITE "${OUT}" "${text}")
