# Sanitizer builds: ZELVO_SANITIZE=address (AddressSanitizer, UndefinedBehavior-
# Sanitizer with the float-to-integer check, LeakSanitizer) or thread
# (ThreadSanitizer). Configured by tools/test.sh --sanitize / --tsan with clang.
set(ZELVO_SANITIZE "" CACHE STRING "sanitizer build: address or thread")
# A fuzz build is a sanitizer build.
if(ZELVO_FUZZ AND ZELVO_SANITIZE STREQUAL "")
  set(ZELVO_SANITIZE address)
endif()
set_property(CACHE ZELVO_SANITIZE PROPERTY STRINGS "" address thread)
if(ZELVO_SANITIZE STREQUAL "address")
  set(ZELVO_SAN_FLAGS -fsanitize=address,undefined,float-cast-overflow
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(ZELVO_SANITIZE STREQUAL "thread")
  set(ZELVO_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ZELVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELVO_SANITIZE is address or thread, not ${ZELVO_SANITIZE}")
endif()
if(ZELVO_SAN_FLAGS)
  add_compile_options(${ZELVO_SAN_FLAGS})
  add_link_options(${ZELVO_SAN_FLAGS})
  # Code may ask whether it runs under a sanitizer (valgrind checks skip).
  add_compile_definitions(ZELVO_SANITIZED=1)
endif()

# Fuzz builds (tools/fuzz.sh): every object carries libFuzzer's coverage
# instrumentation; the fuzz targets link libFuzzer itself.
option(ZELVO_FUZZ "build the fuzz targets as libFuzzer programs (clang)" OFF)
if(ZELVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZELVO_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
