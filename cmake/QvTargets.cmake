# qv_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [PREFIX <text>])
# A GoogleTest executable registered with CTest; tests are listed when CTest
# runs, not at build time. PREFIX goes before each test's name (for a program
# that runs tests of another one again in another setting).
function(qv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;PREFIX" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main qv_headers Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The environment goes through a launcher: a test property holds only one
  # variable. Servers started by tests listen on loopback only.
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;QV_BUILD_DIR=${CMAKE_BINARY_DIR};QV_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVRIK_LISTEN_ADDRESS=127.0.0.1")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_PREFIX}" PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# qv_add_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...>)
function(qv_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} qv_headers)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()

# qv_add_bench(NAME <name> SOURCES <files...> LIBS <targets...>)
function(qv_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark qv_headers Threads::Threads)
endfunction()

# qv_add_subdirectories([FIRST <dirs...>])
# Adds the FIRST directories in the given order, then every other
# subdirectory of the current directory that holds a CMakeLists.txt.
function(qv_add_subdirectories)
  cmake_parse_arguments(S "" "" "FIRST" ${ARGN})
  foreach(child ${S_FIRST})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(NOT child IN_LIST S_FIRST AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
