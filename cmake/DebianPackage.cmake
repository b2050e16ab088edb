# The Debian package of a packaged build (VANTRELL_PACKAGED): what only the
# package installs (the PAM service as a conffile, the systemd unit, the
# copyright and changelog files) and CPack's DEB generator, which makes
# vantrell_<version>_<architecture>.deb with its dependencies read from the
# shared libraries the programs link (dpkg-shlibdeps).
#
#   cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DVANTRELL_PACKAGED=ON \
#         -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-package --target package      (scripts/package.sh does both)

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(WARNING "the Debian package is meant for the prefix /usr, not ${CMAKE_INSTALL_PREFIX}")
endif()

set(CPACK_PACKAGE_CONTACT "Vantrell FTP Server maintainers <maintainers@vantrell.example>")

# The system's copy of the PAM service, which an operator may edit: a conffile
# (packaging/deb/conffiles), kept on upgrade and removed on purge.
install(FILES data/pam.d/vantrell DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/pam.d)

# The unit goes where the system's units are (/lib/systemd/system on Debian 12).
pkg_get_variable(VANTRELL_SYSTEMD_UNIT_FOLDER systemd systemdsystemunitdir)
if(NOT VANTRELL_SYSTEMD_UNIT_FOLDER)
  set(VANTRELL_SYSTEMD_UNIT_FOLDER /lib/systemd/system)
endif()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaged/vantrell.service DESTINATION ${VANTRELL_SYSTEMD_UNIT_FOLDER})

# Documentation every Debian package carries: its copyright and its changelog
# (a native package's "changelog.gz").
set(VANTRELL_DOC_FOLDER ${CMAKE_INSTALL_DATADIR}/doc/vantrell)
install(FILES packaging/deb/copyright DESTINATION ${VANTRELL_DOC_FOLDER})
configure_file(packaging/deb/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaged/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaged/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_CURRENT_BINARY_DIR}/packaged/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaged/changelog
  VERBATIM)
add_custom_target(vantrell_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaged/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaged/changelog.gz DESTINATION ${VANTRELL_DOC_FOLDER})

# The maintainer scripts, with the package's folders filled in.
foreach(script postinst postrm)
  configure_file(packaging/deb/${script}.in ${CMAKE_CURRENT_BINARY_DIR}/packaged/control/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(packaging/deb/prerm ${CMAKE_CURRENT_BINARY_DIR}/packaged/control/prerm COPYONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
configure_file(packaging/deb/conffiles ${CMAKE_CURRENT_BINARY_DIR}/packaged/control/conffiles COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrell)
set(CPACK_PACKAGE_VENDOR "Vantrell FTP Server maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FTP and FTPS server with a desktop console")
set(CPACK_PACKAGE_DESCRIPTION
"Vantrell FTP Server serves files over FTP with explicit and implicit TLS,
compressed transfers (MODE Z), virtual directories with per-directory
permissions, local, anonymous and system (PAM) accounts, an IP block list
with automatic blocking after failed logins, and traffic statistics.

It runs as a systemd service or inside a Qt desktop console, is administered
with vantrellctl or remotely over HTTP/HTTPS, and keeps its settings,
accounts and statistics in /var/lib/vantrell.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The PAM service includes the system's common-auth and common-account.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpam-runtime")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaged/control/postinst
    ${CMAKE_CURRENT_BINARY_DIR}/packaged/control/prerm
    ${CMAKE_CURRENT_BINARY_DIR}/packaged/control/postrm
    ${CMAKE_CURRENT_BINARY_DIR}/packaged/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
