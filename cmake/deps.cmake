# Third-party libraries, found once for every area.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
# XChaCha20-Poly1305 (core/aead.cpp).
pkg_check_modules(VF_SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(VF_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VF_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# GTK's pkg-config data asks every program to export all its symbols (for GtkBuilder to find signal
# handlers by name, which this program never does). For a program this size that is 19,000
# dynamic symbols whose tables the dynamic linker reads at start, megabytes kept in memory for
# nothing: the flag is dropped from the imported targets that carry it.
function(vf_drop_export_dynamic)
  foreach(target IN LISTS ARGN)
    get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
    if(options)
      list(REMOVE_ITEM options "-Wl,--export-dynamic")
      set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
    endif()
  endforeach()
endfunction()

# The npm trees kept in source folders (the front-end's toolchain, the parser grammars, the native
# runtimes, the test peers) are installed from their lock files once for all build folders: their
# custom commands run ${VF_NPM_CI} in the tree's folder (cmake/npm_ci.cmake).
find_program(VF_NPM npm REQUIRED)
set(VF_NPM_CI ${CMAKE_COMMAND} -DNPM=${VF_NPM} -P ${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake)
