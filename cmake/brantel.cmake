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
endfunction()

# brantel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [RACES])
# One GoogleTest executable <name>, each test case a ctest entry. RACES
# puts it in the ThreadSanitizer build too.
function(brantel_test name)
  if(NOT BRANTEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RACES" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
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
  target_compile_definitions(${name} PRIVATE
      BRANTEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      BRANTEL_BINARY_DIR="${CMAKE_BINARY_DIR}"
      BRANTEL_NODE_MODULES="${BRANTEL_NODE_MODULES}")
  if(skip_in_race_build)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
