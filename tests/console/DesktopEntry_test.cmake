# The desktop's launcher entry and the install rules: the configured entry
# passes desktop-file-validate and carries what a launcher shows and searches;
# an install into a temporary prefix puts the programs, the entry and the
# scalable icon where the desktop looks for them.
#
#   cmake -DBUILD_DIR=<build> -DVALIDATOR=<desktop-file-validate> -DWORK_DIR=<folder>
#         -DPROGRAM_DIR=<program folder below the prefix> -DDATA_DIR=<data folder below the prefix>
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
if(NOT lines MATCHES "^Exec=/.*/vantrell/vantrell$")
  message(FATAL_ERROR "unexpected launch line: ${lines}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed:\n${out}")
endif()
foreach(installed
    ${DATA_DIR}/applications/vantrell.desktop
    ${DATA_DIR}/icons/hicolor/scalable/apps/vantrell.svg
    ${PROGRAM_DIR}/vantrell
    ${PROGRAM_DIR}/vantrellctl
    ${PROGRAM_DIR}/defaults/log4j.xml
    ${PROGRAM_DIR}/webadmin/Vantrell.wsdl)
  if(NOT EXISTS ${WORK_DIR}/${installed})
    message(FATAL_ERROR "the install lacks ${installed}")
  endif()
endforeach()
file(READ ${WORK_DIR}/${DATA_DIR}/icons/hicolor/scalable/apps/vantrell.svg icon)
if(NOT icon MATCHES "^<svg ")
  message(FATAL_ERROR "the installed icon is not an SVG image")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "launcher entry valid, install complete")
