# The warnings everything the project compiles itself is built with.
# QELTBLE_WERROR makes them errors: the project's own builds (scripts/test,
# scripts/fuzz) turn it on; it is off by default so that a user's compiler,
# whose optimiser may warn where ours does not, still builds every build type.
add_library(qeltble_warnings INTERFACE)
target_compile_options(qeltble_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow
  $<$<BOOL:${QELTBLE_WERROR}>:-Werror>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
