# The application core's parts of the shell: the application icons built into the program, the
# menu-bar icon's resource file beside the binary, and AppIndicator where the system has it.
set(QUIBRELLE_ICON_FILES
  ${CMAKE_SOURCE_DIR}/icons/32x32.png ${CMAKE_SOURCE_DIR}/icons/128x128.png
  ${CMAKE_SOURCE_DIR}/icons/256x256.png ${CMAKE_SOURCE_DIR}/icons/icon.png)
target_compile_definitions(quibrelle_shell PRIVATE QUIBRELLE_ICONS_DIR="${CMAKE_SOURCE_DIR}/icons")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/app_icons.cpp PROPERTIES OBJECT_DEPENDS "${QUIBRELLE_ICON_FILES}")

pkg_check_modules(AYATANA IMPORTED_TARGET ayatana-appindicator3-0.1)
if(AYATANA_FOUND)
  target_link_libraries(quibrelle_shell PUBLIC PkgConfig::AYATANA)
  target_compile_definitions(quibrelle_shell PRIVATE QUIBRELLE_HAVE_APPINDICATOR=1)
endif()

# The menu-bar image is a resource read at start from icons/ beside the binary.
add_custom_command(TARGET quibrelle POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:quibrelle>/icons
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/icons/tray-macos.png
          $<TARGET_FILE_DIR:quibrelle>/icons/tray-macos.png)

# The tray looks for an XEmbed system tray through Xlib.
find_package(X11 REQUIRED)
target_link_libraries(quibrelle_shell PUBLIC X11::X11)
