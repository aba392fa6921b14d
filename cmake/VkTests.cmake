# GoogleTest from the Debian source package, built with the same compiler and
# flags as the project, so the MinGW builds get their own copy.
set(VK_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
if(NOT TARGET gtest)
  add_subdirectory("${VK_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_googletest" EXCLUDE_FROM_ALL)
  # GoogleTest is not ours to fix: built without the project's warnings, and
  # its headers are system headers to the tests.
  foreach(t gtest gtest_main gmock gmock_main)
    get_target_property(opts ${t} COMPILE_OPTIONS)
    list(FILTER opts EXCLUDE REGEX "^-W")
    set_target_properties(${t} PROPERTIES COMPILE_OPTIONS "${opts}" SYSTEM TRUE)
  endforeach()
endif()
include(GoogleTest)

# Test code is compiled for build time, not speed: the code under test keeps
# the preset's optimisation and sanitizers. In the release presets -O1 instead
# of -O3 (the test cases' own code runs little), and under ASan the test
# sources leave out UBSan's checks, which double their compile time; ASan
# stays, so a test's own memory faults are still found.
function(vk_test_compile_options target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  if(VK_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  # Test sources in batches of a few: each file's own code is small next to the
  # test framework's headers, which a batch reads once.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
endfunction()

# vk_test_suite(NAME dir LIBS ...): one test program per folder. Native builds
# register every test case with ctest; cross builds register the program as a
# whole, since every start under the emulator costs a wine start-up.
function(vk_test_suite name)
  cmake_parse_arguments(T "" "" "LIBS;ENV" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(filtered)
  foreach(f IN LISTS srcs)
    get_filename_component(n "${f}" NAME)
    if(WIN32 AND n MATCHES "_posix\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND n MATCHES "_win32\\.cpp$")
      continue()
    endif()
    list(APPEND filtered "${f}")
  endforeach()
  if(NOT filtered)
    return()
  endif()
  add_executable(${name} ${filtered})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock_main)
  vk_test_compile_options(${name})
  target_compile_definitions(${name} PRIVATE VK_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    if(T_ENV)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()
