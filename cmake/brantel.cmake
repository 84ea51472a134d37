# Shared build rules: warnings, sanitizers, and one helper per kind of target.

set(BRANTEL_WARNINGS -Wall -Wextra)
if(BRANTEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "")
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# brantel_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# Defines target brantel_<name>; includes are rooted at the repository so
# headers are named "internal/<package>/x.h".
function(brantel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(brantel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(brantel_${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_options(brantel_${name} PRIVATE ${BRANTEL_WARNINGS})
  target_link_libraries(brantel_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# brantel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable <name>, each test case a ctest entry.
function(brantel_test name)
  if(NOT BRANTEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRANTEL_WARNINGS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
      BRANTEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      BRANTEL_BINARY_DIR="${CMAKE_BINARY_DIR}"
      BRANTEL_NODE_MODULES="${BRANTEL_NODE_MODULES}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
