# Warning and hardening flags shared by every target of the project.
function(vantrell_set_flags target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wformat=2 -Wformat-security -Wno-unused-parameter
    -fstack-protector-strong)
  target_compile_definitions(${target} PRIVATE
    OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  if(VANTRELL_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
endfunction()
