# The desktop's launcher entry and the install rules: the configured entry
# passes desktop-file-validate and carries what a launcher shows and searches;
# an install into a temporary prefix puts the programs in sbin and bin, the
# shipped data below share/vantrell, the manual pages compressed, the entry
# and the scalable icon where the desktop looks for them, and nothing of a
# program folder's stores.
#
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<tree> -DVALIDATOR=<desktop-file-validate>
#         -DWORK_DIR=<folder> -DBIN_DIR=<bin> -DSBIN_DIR=<sbin> -DDATA_DIR=<share>
#         -DSHIPPED_DIR=<share/vantrell> -DMAN_DIR=<share/man>   (all below the prefix)
#         -P DesktopEntry_test.cmake
cmake_minimum_required(VERSION 3.25)

set(entry ${BUILD_DIR}/vantrell.desktop)
if(NOT EXISTS ${entry})
  message(FATAL_ERROR "no launcher entry at ${entry}")
endif()

if(NOT VALIDATOR)
  message(FATAL_ERROR "desktop-file-validate is missing (Debian package desktop-file-utils)")
endif()
execute_process(COMMAND ${VALIDATOR} ${entry} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate ${entry} (status ${status}):\n${out}")
endif()

# "line the entry must hold exactly"
file(STRINGS ${entry} lines)
foreach(expected
    "[Desktop Entry]"
    "Type=Application"
    "Name=Vantrell FTP Server"
    "Icon=vantrell"
    "Categories=Network;FileTransfer;"
    "Keywords=FTP;FTPS;server;file transfer;upload;download;")
  list(FIND lines "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the entry lacks the line '${expected}'")
  endif()
endforeach()
# The launcher starts the installed program by its full path.
list(FILTER lines INCLUDE REGEX "^Exec=")
if(NOT lines MATCHES "^Exec=/.*/${SBIN_DIR}/vantrell$")
  message(FATAL_ERROR "unexpected launch line: ${lines}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed:\n${out}")
endif()
set(expected_files
    ${DATA_DIR}/applications/vantrell.desktop
    ${DATA_DIR}/icons/hicolor/scalable/apps/vantrell.svg
    ${SBIN_DIR}/vantrell
    ${BIN_DIR}/vantrellctl
    ${SHIPPED_DIR}/defaults/log4j.xml
    ${SHIPPED_DIR}/webadmin/Vantrell.wsdl
    ${SHIPPED_DIR}/webadmin/vantrell.xsd
    ${SHIPPED_DIR}/webadmin/index.begin.template
    ${SHIPPED_DIR}/help/index.html
    ${SHIPPED_DIR}/pam.d/vantrell)
file(GLOB pages RELATIVE ${SOURCE_DIR}/data/man ${SOURCE_DIR}/data/man/*.8)
foreach(page IN LISTS pages)
  list(APPEND expected_files ${MAN_DIR}/man8/${page}.gz)
endforeach()
if(EXISTS ${SOURCE_DIR}/data/completion/vantrellctl)
  list(APPEND expected_files ${DATA_DIR}/bash-completion/completions/vantrellctl)
endif()
foreach(installed IN LISTS expected_files)
  if(NOT EXISTS ${WORK_DIR}/${installed})
    message(FATAL_ERROR "the install lacks ${installed}")
  endif()
endforeach()
# Debian keeps manual pages compressed with gzip.
foreach(page IN LISTS pages)
  file(READ ${WORK_DIR}/${MAN_DIR}/man8/${page}.gz magic LIMIT 2 HEX)
  if(NOT magic STREQUAL "1f8b")
    message(FATAL_ERROR "${MAN_DIR}/man8/${page}.gz is not gzip data")
  endif()
endforeach()
# The stores belong to the program folder and the log files to the running
# server: an install brings none.
file(GLOB_RECURSE stores RELATIVE ${WORK_DIR} ${WORK_DIR}/*users.pro ${WORK_DIR}/*blockList.xml
     ${WORK_DIR}/*machine.reg ${WORK_DIR}/*.log)
if(stores)
  message(FATAL_ERROR "the install brings program folder files: ${stores}")
endif()
file(READ ${WORK_DIR}/${DATA_DIR}/icons/hicolor/scalable/apps/vantrell.svg icon)
if(NOT icon MATCHES "^<svg ")
  message(FATAL_ERROR "the installed icon is not an SVG image")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "launcher entry valid, install complete")
