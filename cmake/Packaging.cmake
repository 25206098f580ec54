# What the packages ship besides the programs, and how CPack packs them.
#   Linux:   `cpack -G DEB` (scripts/check-package.sh builds it and runs lintian)
#   Windows: `cpack -G "NSIS;ZIP"` (scripts/build-windows.sh), an installer and
#            a zip of the portable programs
# Both want an optimised build (CMAKE_BUILD_TYPE=Release); CPack strips what it
# installs either way.

set(VANTREL_PACKAGE_MAINTAINER "Vantrel Optical <support@vantrel.example>" CACHE STRING
    "Maintainer of the Debian package: name <address> (Debian allows no comma in the name)")

set(CPACK_PACKAGE_VENDOR "${VANTREL_COMPANY_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${VANTREL_WEB_ADDRESS}/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for camera lenses connected by USB")
set(CPACK_STRIP_FILES TRUE)
# Values reach CPack exactly as written here: the NSIS lines below hold quotes,
# backslashes and dollar signs.
set(CPACK_VERBATIM_VARIABLES TRUE)

if(VANTREL_LINUX)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/vantrel-updater)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/package)
  file(MAKE_DIRECTORY ${generated})
  set(package_files)

  # Debian wants the manual pages and the changelog compressed with gzip -9n:
  # no name or time stamp inside, so the same input gives the same package.
  find_program(VANTREL_GZIP gzip REQUIRED)
  function(vantrel_gzip source output)
    add_custom_command(OUTPUT ${output}
                       COMMAND ${VANTREL_GZIP} -9n -c ${source} > ${output}
                       DEPENDS ${source} VERBATIM)
  endfunction()

  set(programs vantrel-flash vantrel-pack)
  if(TARGET vantrel-updater)
    list(APPEND programs vantrel-updater)
  endif()
  foreach(program IN LISTS programs)
    vantrel_gzip(${PROJECT_SOURCE_DIR}/res/linux/man/${program}.1 ${generated}/${program}.1.gz)
    list(APPEND package_files ${generated}/${program}.1.gz)
    install(FILES ${generated}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()

  # The version is native (no Debian revision), so the changelog is changelog.gz.
  vantrel_gzip(${PROJECT_SOURCE_DIR}/res/linux/debian/changelog ${generated}/changelog.gz)
  list(APPEND package_files ${generated}/changelog.gz)
  install(FILES ${generated}/changelog.gz res/linux/debian/copyright DESTINATION ${doc_dir})

  if(TARGET vantrel-updater AND TARGET vantrel_window)
    # The desktop entry, its AppStream description and the program's own icon
    # at the desktop's usual sizes, each drawn at its size from the icon's
    # drawing (scripts/make_resources.py), not scaled from one picture.
    foreach(size 16 22 24 32 48 64 128 256)
      install(FILES res/linux/icons/vantrel-updater-${size}.png
              DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME vantrel-updater.png)
    endforeach()
    install(FILES res/linux/vantrel-updater.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES res/linux/vantrel-updater-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
            RENAME vantrel-updater.xml)
    install(FILES res/linux/vantrel-updater.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
            RENAME example.vantrel.updater.metainfo.xml)
  endif()
  add_custom_target(vantrel-package-files ALL DEPENDS ${package_files})

  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGE_NAME "vantrel-updater")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
         "Writes a new firmware image into a camera lens in its firmware-update mode\n"
         "(a USB HID device, vendor 0x0250, product 0x0251). The window app finds the\n"
         "lens, checks the firmware file and sends it with a progress bar. The\n"
         "command-line updater vantrel-flash does the same without a display, and\n"
         "vantrel-pack packs raw firmware into image files. A udev rule lets the user\n"
         "at the seat and the group plugdev open the lens.")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTREL_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  # dpkg-shlibdeps finds every library the programs link, GTK included, at the
  # versions they were built against.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${PROJECT_SOURCE_DIR}/res/linux/debian/postinst;${PROJECT_SOURCE_DIR}/res/linux/debian/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  include(CPack)

elseif(WIN32)
  # The installer puts the programs in Program Files with a Start menu entry
  # and an uninstaller; the zip holds the same programs to run from anywhere.
  if(TARGET vantrel-updater)
    install(TARGETS vantrel-updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  # The programs go to bin\, the folder the installer may put on the PATH.
  set(exe_dir "")
  if(NOT CMAKE_INSTALL_BINDIR STREQUAL ".")
    string(REPLACE "/" "\\" exe_dir "${CMAKE_INSTALL_BINDIR}\\")
  endif()
  set(exe "$INSTDIR\\${exe_dir}VantrelUpdater.exe")

  # A few lines on what is where, for the zip above all (it has no installer to say so).
  configure_file(${PROJECT_SOURCE_DIR}/res/win32/README.txt.in ${CMAKE_CURRENT_BINARY_DIR}/package/README.txt @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/README.txt DESTINATION .)
  # The licence page shows our own terms, the ones the Debian package states.
  file(READ ${PROJECT_SOURCE_DIR}/res/linux/debian/copyright copyright)
  string(REGEX REPLACE ".*\nLicense: [^\n]*\n(( [^\n]*\n?)+)$" "\\1" licence "${copyright}")
  string(REGEX REPLACE "(^|\n) \\.(\n|$)" "\\1\n" licence "${licence}")
  string(REGEX REPLACE "(^|\n) " "\\1" licence "${licence}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/package/LICENSE.txt "${licence}")
  set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_BINARY_DIR}/package/LICENSE.txt)

  set(CPACK_GENERATOR "NSIS;ZIP")
  # Our own install options page (cmake/nsis): putting the command-line tools
  # on the PATH is the choice made unless the user makes another, silent
  # installs included; the uninstaller takes them off again.
  set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/cmake/nsis ${CMAKE_MODULE_PATH})
  set(CPACK_NSIS_MODIFY_PATH ON)
  # The program's own pictures on the installer's pages, not the stock ones.
  set(CPACK_PACKAGE_ICON "${PROJECT_SOURCE_DIR}/res/logo.bmp")
  set(CPACK_NSIS_MUI_WELCOMEFINISHPAGE_BITMAP "${PROJECT_SOURCE_DIR}/res/win32/installer-side.bmp")
  set(CPACK_NSIS_MUI_UNWELCOMEFINISHPAGE_BITMAP "${PROJECT_SOURCE_DIR}/res/win32/installer-side.bmp")
  set(CPACK_PACKAGE_NAME "VantrelUpdater")
  set(CPACK_PACKAGE_FILE_NAME "VantrelUpdater-${PROJECT_VERSION}-win64")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "Vantrel Updater")
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Vantrel Updater")
  set(CPACK_NSIS_PACKAGE_NAME "Vantrel Updater")
  set(CPACK_NSIS_DISPLAY_NAME "Vantrel Updater")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/res/lens.ico")
  set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/res/lens.ico")
  set(CPACK_NSIS_INSTALLED_ICON_NAME "${exe_dir}VantrelUpdater.exe")
  set(CPACK_NSIS_URL_INFO_ABOUT "https://${VANTREL_WEB_ADDRESS}/")
  string(REGEX REPLACE ".*<(.*)>.*" "\\1" CPACK_NSIS_CONTACT "${VANTREL_PACKAGE_MAINTAINER}")
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
  set(CPACK_NSIS_EXECUTABLES_DIRECTORY "${CMAKE_INSTALL_BINDIR}")
  set(CPACK_NSIS_MUI_FINISHPAGE_RUN "VantrelUpdater.exe")
  # One Start menu entry, the window app, with the icon inside the .exe.
  set(CPACK_NSIS_CREATE_ICONS_EXTRA
      "CreateShortCut '$SMPROGRAMS\\$STARTMENU_FOLDER\\Vantrel Updater.lnk' '${exe}' '' '${exe}' 0")
  set(CPACK_NSIS_DELETE_ICONS_EXTRA "Delete '$SMPROGRAMS\\$MUI_TEMP\\Vantrel Updater.lnk'")
  # Apps & features uninstalls; a Start menu entry for it only clutters the menu.
  set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "Delete '$SMPROGRAMS\\$STARTMENU_FOLDER\\Uninstall.lnk'")
  # A 64-bit installer for the 64-bit programs (makensis makes 32-bit ones
  # unless told): Program Files and the registry are then the 64-bit ones, and
  # it runs where the programs run (64-bit Wine included). It carries its own
  # version information for Explorer's properties.
  set(v "${PROJECT_VERSION}")
  string(CONCAT CPACK_NSIS_DEFINES
         "  Target amd64-unicode\n"
         "  VIProductVersion ${v}\n"
         "  VIFileVersion ${v}\n"
         "  VIAddVersionKey /LANG=1033 ProductName \"Vantrel Updater\"\n"
         "  VIAddVersionKey /LANG=1033 CompanyName \"${VANTREL_COMPANY_NAME}\"\n"
         "  VIAddVersionKey /LANG=1033 FileDescription \"Vantrel Updater Setup\"\n"
         "  VIAddVersionKey /LANG=1033 FileVersion ${v}\n"
         "  VIAddVersionKey /LANG=1033 ProductVersion ${v}\n"
         "  VIAddVersionKey /LANG=1033 LegalCopyright \"Copyright 2026 ${VANTREL_COMPANY_NAME}\"\n")
  include(CPack)
endif()
