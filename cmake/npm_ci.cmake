# `cmake -DNPM=<npm> -P npm_ci.cmake`, run in a folder with package.json and package-lock.json:
# installs that folder's node_modules from the lock file, once for every build folder. The tree is
# in the source folder and shared by all build folders; `npm ci` rewrites every file of it, so a
# second build folder (the sanitizer's) running it again would make the first one's steps that read
# those files (the parser sources, the packages) run again. It runs only when node_modules was not
# installed from this very package.json and lock file; the mark it leaves goes with the tree
# (npm ci removes node_modules first).
cmake_minimum_required(VERSION 3.25)
if(NOT NPM)
  message(FATAL_ERROR "npm_ci.cmake: NPM is not set")
endif()
set(folder ${CMAKE_CURRENT_SOURCE_DIR})  # in script mode, the working directory
file(SHA256 ${folder}/package.json package_sum)
file(SHA256 ${folder}/package-lock.json lock_sum)
set(wanted "package.json ${package_sum}\npackage-lock.json ${lock_sum}\n")
set(mark ${folder}/node_modules/.vf-installed-from)

# Two build folders building at once install one tree at a time.
string(SHA256 folder_key ${folder})
set(lock_dir $ENV{TMPDIR})
if(NOT lock_dir)
  set(lock_dir /tmp)
endif()
file(LOCK ${lock_dir}/vf-npm-ci-${folder_key}.lock GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "npm_ci.cmake: could not lock the install of ${folder}: ${locked}")
endif()

set(installed "")
if(EXISTS ${mark})
  file(READ ${mark} installed)
endif()
if(NOT installed STREQUAL wanted)
  execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${folder} RESULT_VARIABLE npm_status)
  if(NOT npm_status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${folder} (${npm_status})")
  endif()
  file(WRITE ${mark} ${wanted})
endif()
