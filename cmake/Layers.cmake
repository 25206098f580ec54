# The layers, lowest first, in one table that the layering test holds the
# sources' #include lines and the targets' links to (tests/LayeringCheck.cmake).
# A layer may use the layers it names and whatever those may use. A file
# belongs to the layer of the longest path below that starts its own path; a
# backend is a layer of its own so that only a program picks one.
#   layer          | library targets                         | paths                                  | may use
set(VANTREL_LAYERS
  "base            | vantrel_base vantrel_includes            | platform/CString                       |"
  "protocol        | vantrel_protocol                         | update/TextRules update/ReportFrame
                                                                update/FirmwareImage update/FirmwareVersion
                                                                update/FirmwarePacker
                                                                update/TransferMachine update/Verdict  | base"
  "hid             | vantrel_hid                              | platform/hid/
                                                                platform/hid/win32/ThreadPriority      | base"
  "sim             | vantrel_sim                              | sim/                                   | protocol"
  "hid-backends    | vantrel_hid_hidraw vantrel_hid_win32
                     vantrel_hid_sim                          | platform/hid/hidraw/ platform/hid/win32/
                                                                platform/hid/sim/                      | hid sim"
  "device          | vantrel_device                           | device/                                | hid base"
  "update          | vantrel_update                           | update/ device/ConnectionWatch         | device protocol"
  "window          | vantrel_window vantrel_resources_win32   | platform/window/ res/                  | base"
  "window-backends | vantrel_window_headless vantrel_window_gtk
                     vantrel_window_win32                     | platform/window/headless/
                                                                platform/window/gtk/
                                                                platform/window/win32/                 | window"
  "ui              | vantrel_ui                               | ui/                                    | window update"
  "app             | vantrel_app                              | app/                                   | ui"
  "cli             | vantrel_cli vantrel_cli_pack             | tools/                                 | update hid-backends"
  "programs        |                                          | app/main_ app/demo_main
                                                                tools/flash_main tools/pack_main       | app cli window-backends hid-backends"
)

# Writes the library targets of the source tree (the tests' own aside), each
# with the targets of ours it links and the files it compiles, for the
# layering test; called once every target exists. A line each:
#   target|<name>|<folder>   link|<name>|<target>   source|<name>|<file>
function(vantrel_write_layer_graph file)
  set(lines "")
  set(tests_dir ${PROJECT_SOURCE_DIR}/tests)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${sub}" NORMALIZE ours)
      cmake_path(IS_PREFIX tests_dir "${sub}" NORMALIZE test)
      if(ours AND NOT test)
        list(APPEND dirs ${sub})
      endif()
    endforeach()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "LIBRARY$")
        continue()  # programs pick their backends; only libraries are layered
      endif()
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
      if(NOT folder)
        set(folder ".")
      endif()
      string(APPEND lines "target|${target}|${folder}/\n")
      get_target_property(links ${target} LINK_LIBRARIES)
      get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
      set(seen "")
      foreach(link IN LISTS links interface_links)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
        if(NOT TARGET "${link}" OR link IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${link})
        get_target_property(imported ${link} IMPORTED)
        get_target_property(aliased ${link} ALIASED_TARGET)
        if(aliased)
          set(link ${aliased})
        endif()
        if(NOT imported)
          string(APPEND lines "link|${target}|${link}\n")
        endif()
      endforeach()
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      if(NOT sources)
        set(sources "")  # an interface library compiles nothing
      endif()
      foreach(source IN LISTS sources)
        if(source MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
        cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${source}" NORMALIZE generated)
        cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source}" NORMALIZE ours)
        if(ours AND NOT generated)
          file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
          string(APPEND lines "source|${target}|${source}\n")
        endif()
      endforeach()
    endforeach()
  endwhile()
  file(WRITE ${file} "${lines}")
endfunction()
