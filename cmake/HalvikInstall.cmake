# `cmake --install` lays the desktop program out as a Linux program: a folder
# of its own under lib/ holding the program, the libraries, the plug-ins and
# the system exclude list, where the program finds them beside itself (as in
# the build tree); bin/halvik-drive is a link to it, and the desktop entry and
# the icon go where the desktop's menus and icon themes look.
include(GNUInstallDirs)

set(HALVIK_INSTALL_FOLDER "${CMAKE_INSTALL_LIBDIR}/halvik-drive")

set(halvik_installed_targets
  halvik-drive halvik-drive-lib halvik-reziviror halvik-vudav_lodix
  ${HALVIK_PLUGIN_PREFIX}_vfs_suffix)
if(TARGET ${HALVIK_PLUGIN_PREFIX}_vfs_cfapi)
  list(APPEND halvik_installed_targets ${HALVIK_PLUGIN_PREFIX}_vfs_cfapi)
endif()
# Everything finds its libraries in its own folder, never in the build tree.
# The build tree has them in one folder too, so the same search path serves
# both. Built with it, a target needs no rewrite at install: a target to be
# rewritten gets a build path ending in an empty entry (room for the new one),
# and the loader reads an empty entry as the current folder, so a program
# started from a folder holding a libz.so.1 would load that copy.
set_target_properties(${halvik_installed_targets} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS ${halvik_installed_targets}
  RUNTIME DESTINATION "${HALVIK_INSTALL_FOLDER}"
  LIBRARY DESTINATION "${HALVIK_INSTALL_FOLDER}")
install(FILES "${PROJECT_SOURCE_DIR}/src/libsync/config/sync-exclude.lst" DESTINATION "${HALVIK_INSTALL_FOLDER}")
# The program looks for its translation catalogues in i18n/ beside itself (in
# the build tree: where src/gui builds them); the folder is there also while
# the build makes none, so that no start warns of a missing one.
install(DIRECTORY DESTINATION "${HALVIK_INSTALL_FOLDER}/i18n")
install(CODE "
  file(GLOB catalogues \"${CMAKE_BINARY_DIR}/src/gui/*.qm\")
  if(catalogues)
    file(INSTALL \${catalogues} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${HALVIK_INSTALL_FOLDER}/i18n\")
  endif()
")
# The link and the desktop entry name the prefix of the install, which
# `cmake --install --prefix` may choose after the configure step.
set(HALVIK_DESKTOP_ENTRY_TEMPLATE "${PROJECT_SOURCE_DIR}/src/gui/integration/com.halvik.zizir.desktop.in")
install(CODE "
  set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${bindir}\")
  file(CREATE_LINK \"../${HALVIK_INSTALL_FOLDER}/halvik-drive\" \"\$ENV{DESTDIR}\${bindir}/halvik-drive\" SYMBOLIC)
  set(HALVIK_INSTALLED_PROGRAM \"\${bindir}/halvik-drive\")
  file(READ \"${HALVIK_DESKTOP_ENTRY_TEMPLATE}\" entry)
  string(CONFIGURE \"\${entry}\" entry @ONLY)
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/com.halvik.zizir.desktop\" \"\${entry}\")
")
install(FILES "${PROJECT_SOURCE_DIR}/theme/colored/Brimvale-icon.svg"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" RENAME com.halvik.zizir.svg)
