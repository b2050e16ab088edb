# Shows that cmake/LayerCheck.cmake catches includes across layers and lets
# the allowed ones through: builds a small source tree from the table below
# in WORK_DIR, runs the check on it and compares what it reports.
#
#   cmake -DCHECK_SCRIPT=<cmake/LayerCheck.cmake> -DWORK_DIR=<folder> -P LayerCheck_test.cmake
cmake_minimum_required(VERSION 3.25)

# "file|include line|caught or allowed"
set(cases
  "platform/posix/Loop.cpp|#include \"core/ComMsg.h\"|caught"
  "platform/Facade.h|#include \"host/Log.h\"|caught"
  "platform/posix/Files.cpp|#include \"platform/Log.h\"|allowed"
  "net/Socket.cpp|#include \"host/Log.h\"|caught"
  "net/Socket.h|  #  include \"core/Settings.h\"|caught"
  "net/Tls.cpp|#include \"net/Socket.h\"|allowed"
  "net/Sys.cpp|#include <net/if.h>|allowed"
  "core/ComMsg.h|#include \"net/IPAddress.h\"|allowed"
  "net/Sys2.cpp|#include <core/ComMsg.h>|caught"
  "net/Sys3.cpp|#include <core/Missing.h>|allowed"
  "net/Local.cpp|#include \"Local.h\"|allowed"
  "transfer/Data.cpp|#include \"ftp/ExternalLib.h\"|caught"
  "transfer/Data2.cpp|#include \"core/Settings.h\"|allowed"
  "accounts/Users.cpp|#include \"admin/WebPages.h\"|caught"
  "accounts/Users2.cpp|#include \"transfer/FileWrapper.h\"|allowed"
  "core/Listener.cpp|#include \"console/MainWindow.h\"|caught"
  "core/Listener2.cpp|#include \"ftp/User.h\"|caught"
  "core/Server.cpp|#include \"ftp/User.h\"|caught"
  "core/Server.cpp|#include \"core/ConnectionLayer.h\"|allowed"
  "ftp/User.cpp|#include \"host/LogSetup.h\"|caught"
  "ftp/User2.cpp|#include \"transfer/DataConnection.h\"|allowed"
  "admin/Soap.cpp|#include \"ftp/User.h\"|caught"
  "host/main.cpp|#include \"admin/AdminService.h\"|allowed"
  "tests/net/Any_test.cpp|#include \"host/Log.h\"|allowed"
  "core/Gui.cpp|#include <QObject>|caught"
  "host/Gui.cpp|#include <QtWidgets/QWidget>|caught"
  "platform/posix/Gui.cpp|#include <QTimer>|caught"
  "console/Gui.cpp|#include <QWidget>|allowed"
  "console/Gui2.cpp|#include \"host/ServerRun.h\"|allowed")

file(REMOVE_RECURSE "${WORK_DIR}")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 path)
  list(GET parts 1 line)
  file(APPEND "${WORK_DIR}/${path}" "// case\n${line}\nint x;\n")
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR} -P ${CHECK_SCRIPT}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REPLACE "\n" " " flat "${output}")

set(failures 0)
set(expect_failure FALSE)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 path)
  list(GET parts 1 line)
  list(GET parts 2 expected)
  string(REGEX MATCH "[\"<]([^\">]+)[\">]" quoted "${line}")
  set(included "${CMAKE_MATCH_1}")
  string(FIND "${flat}" "${path}: includes \"${included}\"" at)
  if(at GREATER_EQUAL 0)
    set(got caught)
  else()
    set(got allowed)
  endif()
  if(expected STREQUAL "caught")
    set(expect_failure TRUE)
  endif()
  if(got STREQUAL expected)
    message(STATUS "ok    ${path} -> ${included}: ${got}")
  else()
    message(STATUS "WRONG ${path} -> ${included}: ${got}, expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

if(expect_failure AND result EQUAL 0)
  message(STATUS "WRONG the check passed a tree with includes across layers")
  math(EXPR failures "${failures} + 1")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "LayerCheck test: ${failures} case(s) wrong; the check said:\n${output}")
endif()

# A tree that keeps to its layers passes.
file(REMOVE_RECURSE "${WORK_DIR}")
file(WRITE "${WORK_DIR}/net/Socket.cpp" "#include \"platform/Log.h\"\n")
file(WRITE "${WORK_DIR}/core/Server.cpp" "#include \"core/ConnectionLayer.h\"\n#include \"accounts/Profiles.h\"\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR} -P ${CHECK_SCRIPT}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "LayerCheck test: a clean tree was refused:\n${output}")
endif()
message(STATUS "ok    a clean tree passes")
