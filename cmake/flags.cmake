# Compiler flags of every target in this project: the area libraries, their tests, the benchmarks
# and the build tools. They are set here, once, for the whole tree; no CMakeLists adds its own.
# (Third-party code built in the tree would clear them on its own targets.)

# Warnings are errors. A dropped vf::Result is one of them (-Wunused-result, on by default).
set(VF_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

# g++ 12 reports coroutine frames of some Boost.Asio awaitables, once inlined, as mismatched
# new/delete: a false positive.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VF_WARNINGS -Wno-mismatched-new-delete)
endif()

add_compile_options(${VF_WARNINGS})

# Code that WebKit loads into its own processes (src/desktop/page_process/) is never instrumented:
# those processes are not sanitizer builds and could not load it. src/desktop applies these.
set(VF_UNINSTRUMENTED_FLAGS -fno-sanitize=all)
