# Shared build rules: warnings, sanitizers, and one helper per kind of target.

set(BRANTEL_WARNINGS -Wall -Wextra)
if(BRANTEL_SANITIZE AND BRANTEL_TSAN)
  message(FATAL_ERROR "BRANTEL_SANITIZE and BRANTEL_TSAN are separate builds")
endif()
if(BRANTEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# The race build: ThreadSanitizer over the tests marked RACES (the packages
# whose threads share connections, sessions and the broker), and over the
# programs they drive. -O1 keeps it fast enough for CI; the other tests are
# not built by default and not registered.
if(BRANTEL_TSAN)
  add_compile_options(-fsanitize=thread -O1 -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "")
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/static_runtime.cmake)

# brantel_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# Defines target brantel_<name>; includes are rooted at the repository so
# headers are named "internal/<package>/x.h".
function(brantel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(BRANTEL_TSAN)
    # Built only where a race-checked test or program needs it.
    add_library(brantel_${name} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_library(brantel_${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(brantel_${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_options(brantel_${name} PRIVATE ${BRANTEL_WARNINGS})
  target_link_libraries(brantel_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  brantel_layering_target(brantel_${name})
endfunction()

# brantel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [RACES]
#              [PROPERTIES name value ...])
# One GoogleTest executable <name>, each test case a ctest entry. RACES
# puts it in the ThreadSanitizer build too; PROPERTIES are further ctest
# properties of every case (a fixture, say).
function(brantel_test name)
  if(NOT BRANTEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RACES" "TIMEOUT" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(skip_in_race_build FALSE)
  if(BRANTEL_TSAN AND NOT ARG_RACES)
    set(skip_in_race_build TRUE)
  endif()
  if(skip_in_race_build)
    # Still defined, so the rules that name it keep working.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${BRANTEL_WARNINGS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  brantel_layering_target(${name})
  target_compile_definitions(${name} PRIVATE
      BRANTEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      BRANTEL_BINARY_DIR="${CMAKE_BINARY_DIR}"
      BRANTEL_NODE_MODULES="${BRANTEL_NODE_MODULES}")
  if(skip_in_race_build)
    return()
  endif()
  # Listing an instrumented binary's tests can take more than the default
  # 5 s on a loaded machine, which would fail the whole run.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${ARG_PROPERTIES})
endfunction()

# Layering, checked: every "internal/<package>/..." header a library or test
# includes must belong to a package it links, or one those link publicly,
# and a package's private headers (internal.h, x_internal.h) are included
# only beside them, by the benchmarks and by the fuzz targets.
# Run once all targets exist (brantel_check_layering at
# the end of the top-level list), so a wrong include fails the build even
# where the linker would not notice (a header-only use).
function(brantel_layering_target target)
  set_property(GLOBAL APPEND PROPERTY BRANTEL_LAYERED_TARGETS ${target})
endfunction()

# The packages whose headers `target` may include: those it links, and
# those they link publicly, transitively (a private link stays private).
function(brantel_linked_closure target out)
  get_target_property(todo ${target} LINK_LIBRARIES)
  if(NOT todo)
    set(todo "")
  endif()
  set(seen "")
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(public ${t} INTERFACE_LINK_LIBRARIES)
    if(public)
      list(FILTER public EXCLUDE REGEX "^\\$<LINK_ONLY:")
      list(APPEND todo ${public})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(brantel_check_layering)
  get_property(targets GLOBAL PROPERTY BRANTEL_LAYERED_TARGETS)
  set(violations "")
  foreach(t IN LISTS targets)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(files "")
    foreach(s IN LISTS sources)
      if(IS_ABSOLUTE "${s}")
        list(APPEND files "${s}")
      else()
        list(APPEND files "${dir}/${s}")
      endif()
    endforeach()
    # A library's own headers count as its sources; test-only helpers
    # (*_testing.h, testing_*.h) are checked through the tests using them.
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" AND dir MATCHES "^${CMAKE_SOURCE_DIR}/internal/")
      file(GLOB headers "${dir}/*.h")
      list(FILTER headers EXCLUDE REGEX "(_testing|/testing_[^/]*)\\.h$")
      list(APPEND files ${headers})
    endif()
    brantel_linked_closure(${t} linked)
    foreach(f IN LISTS files)
      if(NOT EXISTS "${f}" OR IS_DIRECTORY "${f}")
        continue()
      endif()
      file(STRINGS "${f}" includes REGEX "^#include \"internal/")
      get_filename_component(here "${f}" DIRECTORY)
      foreach(line IN LISTS includes)
        # A header named internal.h or x_internal.h is its folder's own:
        # only the files beside it (the package's sources and tests), the
        # benchmarks and the fuzz targets may include it.
        if(line MATCHES "^#include \"(internal/([a-z0-9_]+/)+)[a-z0-9_]*internal\\.h\"")
          set(home "${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1}")
          if(NOT "${here}/" STREQUAL "${home}" AND NOT here MATCHES "^${CMAKE_SOURCE_DIR}/(bench|fuzz)(/|$)")
            file(RELATIVE_PATH shown "${CMAKE_SOURCE_DIR}" "${f}")
            string(REGEX REPLACE "^#include " "" header "${line}")
            list(APPEND violations "  ${shown} includes ${header}, which is private to its folder")
          endif()
        endif()
        if(NOT line MATCHES "^#include \"internal/([a-z0-9_]+)/(([a-z0-9_]+)/)?(([a-z0-9_]+)/)?")
          continue()
        endif()
        set(package ${CMAKE_MATCH_1})
        set(inner ${CMAKE_MATCH_5})
        # A folder with a list of its own is a package of its own, also
        # inside another package (internal/admincore/config), one level
        # further down too (internal/admincore/broker/server).
        if(CMAKE_MATCH_3 AND (EXISTS "${CMAKE_SOURCE_DIR}/internal/${package}/${CMAKE_MATCH_3}/CMakeLists.txt"
                              OR NOT EXISTS "${CMAKE_SOURCE_DIR}/internal/${package}/CMakeLists.txt"))
          set(folder ${package}/${CMAKE_MATCH_3})
          set(package ${CMAKE_MATCH_1}_${CMAKE_MATCH_3})
          if(inner AND EXISTS "${CMAKE_SOURCE_DIR}/internal/${folder}/${inner}/CMakeLists.txt")
            set(package ${package}_${inner})
          endif()
        endif()
        set(needed brantel_${package})
        if(needed STREQUAL t OR NOT TARGET ${needed})
          continue()
        endif()
        if(NOT needed IN_LIST linked)
          file(RELATIVE_PATH shown "${CMAKE_SOURCE_DIR}" "${f}")
          string(REGEX REPLACE "^#include " "" header "${line}")
          list(APPEND violations "  ${shown} includes ${header} but ${t} does not link ${needed}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(violations)
    list(REMOVE_DUPLICATES violations)
    list(JOIN violations "\n" text)
    message(FATAL_ERROR "includes that cross a layer the links do not allow:\n${text}")
  endif()
endfunction()
