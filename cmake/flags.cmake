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

# The application's start-up code laid out together: every function gets its own section, and the
# application is linked with lld, which places the functions named in src/app/startup-functions.txt
# (those that run from start to idle, written by bench/startup_order.py) first in the text. The code
# touched at start then fills about 1.7 MiB of pages instead of sharing pages with code
# that never runs, which the kernel would map (and count) with it. Off for the sanitizer build.
# lld 15 also packs the program's relative relocations (DT_RELR, read by glibc 2.36 and later): the
# 17,000 of them fill 4 KiB instead of 400 KiB, which the loader reads at every start. GCC runs the
# `ld.lld` it finds first on its program path, so the directory of lld 15's is put in front (-B).
find_program(VF_LLD NAMES ld.lld-15 ld.lld)
option(VF_ORDER_STARTUP_CODE "Lay out the application's start-up code together (needs lld)" ON)
if(VF_ORDER_STARTUP_CODE AND NOT VF_LLD)
  message(WARNING "ld.lld not found (scripts/install-deps.sh installs it): start-up code is not laid out together")
  set(VF_ORDER_STARTUP_CODE OFF)
endif()
set(VF_LLD_OPTIONS)
if(VF_ORDER_STARTUP_CODE)
  add_compile_options(-ffunction-sections)
  file(REAL_PATH ${VF_LLD} VF_LLD_REAL)
  get_filename_component(VF_LLD_DIR ${VF_LLD_REAL} DIRECTORY)
  execute_process(COMMAND ${VF_LLD} --version OUTPUT_VARIABLE VF_LLD_VERSION ERROR_QUIET)
  set(VF_LLD_OPTIONS -B${VF_LLD_DIR} -fuse-ld=lld)
  if(VF_LLD_VERSION MATCHES "LLD ([0-9]+)" AND CMAKE_MATCH_1 GREATER_EQUAL 15)
    list(APPEND VF_LLD_OPTIONS "LINKER:-z,pack-relative-relocs")
  else()
    message(WARNING "lld older than 15: the program's relocations are not packed")
  endif()
endif()

# Code that WebKit loads into its own processes (src/desktop/page_process/) is never instrumented:
# those processes are not sanitizer builds and could not load it. src/desktop applies these.
set(VF_UNINSTRUMENTED_FLAGS -fno-sanitize=all)

# Assertions (VF_ASSERT in src/core/assert.hpp, the page's assert in frontend/src/assert.ts): live
# in Debug builds and in the sanitizer build (scripts/sanitize.sh turns the option on), compiled
# out in the release-type builds, RelWithDebInfo (the default) among them.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(VF_ASSERTIONS_DEFAULT ON)
else()
  set(VF_ASSERTIONS_DEFAULT OFF)
endif()
option(VF_ASSERTIONS "Check VF_ASSERT and the page's assertions at run time" ${VF_ASSERTIONS_DEFAULT})
if(VF_ASSERTIONS)
  add_compile_definitions(VF_ASSERTIONS=1)
endif()
