# Installation into the places of the file system hierarchy, and the Debian
# package made from it with CPack:
#   PREFIX/games/cubeholm, cubeholm-map, cubeholm-loadbot  the programs
#   PREFIX/share/cubeholm/                                   the data files
#   PREFIX/share/doc/cubeholm/README.md
#   /lib/systemd/system/cubeholm.service                     the server's unit
# The game finds its data there when it runs from PREFIX/games (paths.h),
# and keeps its world in the user's data directory.
include(GNUInstallDirs)
set(CUBEHOLM_INSTALL_GAMESDIR games CACHE STRING "Where the programs are installed, under the prefix")

install(TARGETS cubeholm cubeholm-map RUNTIME DESTINATION ${CUBEHOLM_INSTALL_GAMESDIR})
# loadbot's name alone says nothing beside other programs.
install(PROGRAMS $<TARGET_FILE:loadbot> DESTINATION ${CUBEHOLM_INSTALL_GAMESDIR}
  RENAME cubeholm-loadbot)
install(FILES ${DATA_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/cubeholm)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian's place for units of packages, whatever the prefix.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/cubeholm.service DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cubeholm)
string(REGEX REPLACE "^r" "" CUBEHOLM_PACKAGE_VERSION "${CUBEHOLM_VERSION}")
set(CPACK_PACKAGE_VERSION ${CUBEHOLM_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Cubeholm developers <cubeholm@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "networked voxel building game")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "An unbounded generated world of cubes to walk through, dig into and build on,\n alone or with friends over the network; with a dedicated server and its\n systemd unit, a load generator and a map picture tool.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The libraries the programs link, as dpkg-shlibdeps finds them; adduser
# makes the service's user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
