# QUORVEL_SANITIZE=address,undefined or thread instruments every target.
if(QUORVEL_SANITIZE)
  set(_qv_san_flags -fsanitize=${QUORVEL_SANITIZE} -fno-omit-frame-pointer -g)
  if(QUORVEL_SANITIZE MATCHES "undefined")
    list(APPEND _qv_san_flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_qv_san_flags})
  add_link_options(-fsanitize=${QUORVEL_SANITIZE})
endif()

# Fuzz targets want the code under test instrumented for coverage too.
if(QUORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORVEL_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
