# Keeps the source folders in their layers: reads the include lines of every
# source file and fails, naming file and include, when a folder reaches
# a folder it may not use.
#
#   cmake -DSOURCE_DIR=<tree> -P cmake/LayerCheck.cmake
#
# Project includes are quoted ones with a folder ("core/ComMsg.h") and
# angle-bracket ones that name a file of the tree (<core/ComMsg.h>); other
# angle-bracket ones are the system's and libraries' (<net/if.h>).
#
# The layers (the libraries of the top-level CMakeLists.txt follow them):
# - platform (with platform/posix) uses no other project folder, so every
#   layer can build on it; net uses only platform.
# - accounts, transfer and core use each other, net and platform, never the
#   connection (ftp), the front ends (admin, console) or the process entry
#   (host).
# - ftp and admin sit on the middle layer and know nothing of each other, the
#   console or the process entry.
# - Only console/ includes the GUI toolkit (<QWidget>, <QtCore/QObject>): the
#   server, the daemon and the control tool build and run without it.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "LayerCheck: give the source tree as -DSOURCE_DIR=<folder>")
endif()
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "LayerCheck: ${SOURCE_DIR} is not a folder")
endif()

set(project_folders platform net accounts transfer core ftp admin host console)

# Folder -> folders it may include ("*" : any project folder).
set(allowed_platform platform)
set(allowed_net platform net)
set(allowed_accounts platform net accounts transfer core)
set(allowed_transfer ${allowed_accounts})
set(allowed_core ${allowed_accounts})
set(allowed_ftp platform net accounts transfer core ftp)
set(allowed_admin platform net accounts transfer core admin)
set(allowed_host *)
set(allowed_console *)

# Single includes let through, as "file|include". None today: keep it that
# way.
set(exceptions "")

set(violations "")
set(checked 0)
foreach(folder IN LISTS project_folders)
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/${folder}")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
       "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.hpp"
       "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.c")
  list(SORT files)
  foreach(file IN LISTS files)
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      # The GUI toolkit belongs to the console alone.
      if(NOT folder STREQUAL "console" AND line MATCHES "include[ \t]*<(Q[A-Za-z0-9_]*(/[^>]*)?)>")
        list(APPEND violations "${file}: includes \"${CMAKE_MATCH_1}\" (the GUI toolkit is for console/ only)")
        continue()
      endif()
      if(line MATCHES "include[ \t]*\"([^\"/]+)/([^\"]*)\"")
        set(target_folder "${CMAKE_MATCH_1}")
        set(included "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
      elseif(line MATCHES "include[ \t]*<([^>/]+)/([^>]*)>")
        set(target_folder "${CMAKE_MATCH_1}")
        set(included "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
        if(NOT EXISTS "${SOURCE_DIR}/${included}")
          continue()
        endif()
      else()
        continue()
      endif()
      if(NOT target_folder IN_LIST project_folders)
        continue()
      endif()
      if("*" IN_LIST allowed_${folder} OR target_folder IN_LIST allowed_${folder})
        continue()
      endif()
      if("${file}|${included}" IN_LIST exceptions)
        continue()
      endif()
      list(JOIN allowed_${folder} ", " may_use)
      list(APPEND violations "${file}: includes \"${included}\" (${folder}/ may use only ${may_use})")
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(LENGTH violations count)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "LayerCheck: ${count} include(s) across layers:\n  ${text}")
endif()
message(STATUS "LayerCheck: ${checked} files keep to their layers")
