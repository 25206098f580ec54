# The layering check must refuse each crossing below, naming it; a check that
# passes everything would otherwise go unnoticed.
#   cmake -DCHECK=<LayeringCheck.cmake> -DWORK=<scratch dir> -P LayeringCheckTest.cmake
# Each case: its name, a source file with its one #include (or none), lines
# of the target graph, and what the failure must say. Every graph also holds
# one allowed link, so that only the case's own crossing is at fault.
cmake_minimum_required(VERSION 3.25)
set(case_names "")
function(refused name)
  cmake_parse_arguments(C "" "FILE;INCLUDE;EXPECT" "GRAPH" ${ARGN})
  set(case_names ${case_names} "${name}" PARENT_SCOPE)
  set(file_${name} "${C_FILE}" PARENT_SCOPE)
  set(include_${name} "${C_INCLUDE}" PARENT_SCOPE)
  set(graph_${name} ${C_GRAPH} PARENT_SCOPE)
  set(expect_${name} "${C_EXPECT}" PARENT_SCOPE)
endfunction()

refused(upward_link GRAPH "link|vantrel_protocol|vantrel_update"
  EXPECT "link: vantrel_protocol (protocol) links vantrel_update (update), but protocol may use only base")
refused(window_links_the_update_core GRAPH "link|vantrel_window|vantrel_update"
  EXPECT "link: vantrel_window (window) links vantrel_update (update), but window may use only base")
refused(device_picks_a_backend GRAPH "link|vantrel_device|vantrel_hid_hidraw"
  EXPECT "link: vantrel_device (device) links vantrel_hid_hidraw (hid-backends), but device may use only hid, base")
refused(private_link_upwards GRAPH "link|vantrel_hid|vantrel_device"
  EXPECT "link: vantrel_hid (hid) links vantrel_device (device), but hid may use only base")
refused(target_in_no_layer GRAPH "target|vantrel_extra|extra/"
  EXPECT "target: vantrel_extra (extra/) is in no layer")
refused(file_compiled_by_another_layer GRAPH "source|vantrel_protocol|platform/CString.cpp"
  EXPECT "source: vantrel_protocol (protocol) compiles platform/CString.cpp, which is in base")
refused(protocol_includes_the_core FILE update/ReportFrame.cpp INCLUDE update/LensUpdate.h
  EXPECT "include: update/ReportFrame.cpp (protocol) includes \"update/LensUpdate.h\" (update), but protocol may use only base")
refused(backend_includes_the_device FILE platform/window/gtk/GtkWindowSystem.cpp INCLUDE device/UsbHidDevice.h
  EXPECT "include: platform/window/gtk/GtkWindowSystem.cpp (window-backends) includes \"device/UsbHidDevice.h\" (device), but window-backends may use only window, base")
refused(ui_includes_the_command_line FILE ui/AboutUpdate.h INCLUDE tools/cli/Options.h
  EXPECT "include: ui/AboutUpdate.h (ui) includes \"tools/cli/Options.h\" (cli)")
refused(base_includes_the_window_layer FILE platform/CString.h INCLUDE platform/window/Afx.h
  EXPECT "include: platform/CString.h (base) includes \"platform/window/Afx.h\" (window), but base may use no other layer")
refused(file_in_no_layer FILE platform/Extra.cpp
  EXPECT "file: platform/Extra.cpp is in no layer")
refused(include_in_no_layer FILE update/LensUpdate.cpp INCLUDE support/Wait.h
  EXPECT "include: update/LensUpdate.cpp (update) includes \"support/Wait.h\", which is in no layer")

set(failures "")
foreach(name IN LISTS case_names)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/root)
  if(file_${name})
    set(text "")
    if(include_${name})
      set(text "#include \"${include_${name}}\"\n")
    endif()
    file(WRITE ${dir}/root/${file_${name}} "${text}")
  endif()
  list(APPEND graph_${name} "link|vantrel_update|vantrel_device")
  list(JOIN graph_${name} "\n" graph)
  file(WRITE ${dir}/graph.txt "${graph}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${dir}/root -DGRAPH=${dir}/graph.txt -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(FIND "${output}" "${expect_${name}}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    string(APPEND failures "  ${name}: exit ${result}, expected \"${expect_${name}}\" in:\n${output}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "the layering check let a crossing through:\n${failures}")
endif()
