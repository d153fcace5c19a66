# One place for the language standard, warnings and sanitizers of every target.
add_library(ovra_options INTERFACE)
target_compile_features(ovra_options INTERFACE cxx_std_20)
target_compile_options(ovra_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(OVRA_WERROR)
  target_compile_options(ovra_options INTERFACE -Werror)
endif()
# -O1: the sanitized suites run much faster than at -O0. -g1: line tables are all a sanitizer's stack trace
# needs, and full debug information costs a quarter of the build.
if(OVRA_SANITIZE)
  target_compile_options(ovra_options INTERFACE -O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer)
  target_link_options(ovra_options INTERFACE -fsanitize=address,undefined)
endif()
if(OVRA_SANITIZE_THREAD)
  target_compile_options(ovra_options INTERFACE -O1 -g1 -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(ovra_options INTERFACE -fsanitize=thread)
endif()
if(OVRA_BUILD_FUZZERS)
  # Coverage feedback for libFuzzer in every library the targets link; the targets add the fuzzer's main.
  target_compile_options(ovra_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
set(CMAKE_CXX_EXTENSIONS OFF)
