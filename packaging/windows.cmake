# Windows: one folder to unzip or to install. At its top the programs and zel.dll (the
# folder a user puts on PATH), the header and the import libraries below it (for
# MinGW, libzel.dll.a; for MSVC, zel.def to make one by `lib /def`, which
# libzel/CMakeLists.txt installs), the manuals as HTML and the licence. cpack makes
# zel-VERSION-windows-x64.zip (or -x86) and, where NSIS is found, the per-user
# installer zel-VERSION-windows-x64.exe from NSIS.template.in.
install(TARGETS zel zelkit RUNTIME DESTINATION . COMPONENT program)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT licence)

find_program(ZEL_GROFF groff)
if(ZEL_GROFF)
  set(zel_manuals)
  foreach(page zel.1 zelkit.1 zel.3)
    set(html ${CMAKE_CURRENT_BINARY_DIR}/${page}.html)
    add_custom_command(OUTPUT ${html}
      COMMAND ${CMAKE_COMMAND} -DGROFF=${ZEL_GROFF} -DINPUT=${CMAKE_CURRENT_BINARY_DIR}/${page} -DOUTPUT=${html}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/man_html.cmake
      DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${page} ${CMAKE_CURRENT_SOURCE_DIR}/man_html.cmake
      VERBATIM)
    list(APPEND zel_manuals ${html})
  endforeach()
  add_custom_target(zel_html_manuals ALL DEPENDS ${zel_manuals})
  install(FILES ${zel_manuals} DESTINATION doc COMPONENT program)
else()
  message(WARNING "groff not found: the Windows release has no manuals")
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(zel_windows_width x64)
else()
  set(zel_windows_width x86)
endif()
set(CPACK_PACKAGE_FILE_NAME zel-${PROJECT_VERSION}-windows-${zel_windows_width})
# One archive and one installer of everything, with no choice of parts.
set(CPACK_MONOLITHIC_INSTALL ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY zel)
# cpack sets every file's time to SOURCE_DATE_EPOCH before it packs them
# (cpack_project.cmake), so that the same source gives the same archive.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/fixed_times.cmake)

find_program(ZEL_MAKENSIS makensis)
if(ZEL_MAKENSIS)
  # The installer's script is NSIS.template.in of this folder, not cpack's own: a
  # per-user install (no administrator), the user's PATH, Send To and the Start menu.
  list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_SOURCE_DIR})
  set(CPACK_NSIS_PACKAGE_NAME "zel ${PROJECT_VERSION}")
  set(CPACK_NSIS_DISPLAY_NAME "zel ${PROJECT_VERSION} (${zel_windows_width})")
  set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
else()
  message(STATUS "makensis not found: cpack makes no installer")
endif()
