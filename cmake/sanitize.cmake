# ZC_SANITIZE builds every target with AddressSanitizer and UndefinedBehaviorSanitizer, and
# with libFuzzer's coverage hooks, so that one build directory runs the whole suite under the
# sanitizers and also links the fuzz harnesses of tests/fuzz.
option(ZC_SANITIZE "Build with AddressSanitizer, UndefinedBehaviorSanitizer and the fuzz harnesses" OFF)

if(ZC_SANITIZE)
  # Clang only: GCC 12's -fsanitize=bounds miscompiles calls through an array of
  # member-function pointers (a false report at -O0, a wrong result at -O2).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZC_SANITIZE needs clang: configure with CC=clang CXX=clang++")
  endif()
  set(ZC_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                         -fno-omit-frame-pointer)
  add_compile_options(${ZC_SANITIZER_FLAGS} -fsanitize=fuzzer-no-link)
  add_link_options(${ZC_SANITIZER_FLAGS})
endif()
