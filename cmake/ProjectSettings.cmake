# Warnings, assertions and sanitizers for every target of the project, carried
# by one INTERFACE target that the program, the tests and the tools link.
add_library(haldrin_options INTERFACE)

target_compile_features(haldrin_options INTERFACE cxx_std_23)
target_compile_options(haldrin_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow)
if(DEFINED ENV{CI})
  target_compile_options(haldrin_options INTERFACE -Werror)
endif()

target_compile_definitions(haldrin_options INTERFACE
  $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

option(HALDRIN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(HALDRIN_SANITIZE)
  target_compile_options(haldrin_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(haldrin_options INTERFACE -fsanitize=address,undefined)
endif()
