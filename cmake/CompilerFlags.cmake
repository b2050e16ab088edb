# Warning and hardening flags shared by every target of the project.
function(vantrell_set_flags target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wformat=2 -Wformat-security -Wno-unused-parameter
    -fstack-protector-strong)
  target_compile_definitions(${target} PRIVATE
    OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
endfunction()

# The sanitizers (VANTRELL_SANITIZE) apply to the compile and link of every
# target of the tree, the generated SOAP layer and the tests included, so
# that instrumented and plain objects are never mixed in one program.
string(TOLOWER "${VANTRELL_SANITIZE}" vantrell_sanitize)
if(vantrell_sanitize STREQUAL "thread")
  set(VANTRELL_SANITIZER_FLAGS -fsanitize=thread)
elseif(vantrell_sanitize STREQUAL "address" OR VANTRELL_SANITIZE)
  # Undefined behaviour stops the program like a memory fault does, so that
  # a test cannot pass over a report printed in the middle of its output.
  set(VANTRELL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # The address checks make g++ 12 see uninitialised reads inside the
  # standard library's own code (std::regex); the plain build keeps the
  # warning for this project's code.
  add_compile_options(-Wno-maybe-uninitialized)
else()
  set(VANTRELL_SANITIZER_FLAGS "")
endif()
if(VANTRELL_SANITIZER_FLAGS)
  add_compile_options(${VANTRELL_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${VANTRELL_SANITIZER_FLAGS})
  message(STATUS "Sanitizers: ${VANTRELL_SANITIZER_FLAGS}")
endif()

# The linker g++ calls (-fuse-ld=): empty for the default one. lld links the
# test programs, with their debug information, in less than half the time of
# the default; scripts/test.sh asks for it. The programs do the same either way.
set(VANTRELL_LINKER "" CACHE STRING "Linker for g++'s -fuse-ld= (lld, gold, mold; empty: the default)")
if(VANTRELL_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${VANTRELL_LINKER}" VANTRELL_LINKER_WORKS_${VANTRELL_LINKER})
  if(NOT VANTRELL_LINKER_WORKS_${VANTRELL_LINKER})
    message(FATAL_ERROR "VANTRELL_LINKER=${VANTRELL_LINKER}: g++ cannot link with -fuse-ld=${VANTRELL_LINKER}")
  endif()
  add_link_options(-fuse-ld=${VANTRELL_LINKER})
endif()
