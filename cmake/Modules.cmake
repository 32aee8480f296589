# trel_module(NAME SOURCES ... DEPS ...): one static library per module, named trel_<NAME>.
function(trel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(trel_${name} STATIC ${M_SOURCES})
  target_include_directories(trel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(trel_${name} PUBLIC trel_settings ${M_DEPS})
endfunction()

# trel_test(NAME SOURCES ... DEPS ... [LABEL unit|e2e]): one GoogleTest executable per module.
function(trel_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name}_test ${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE trel_settings ${T_DEPS} GTest::gmock GTest::gtest_main)
  # The GoogleTest side of a library the test uses (see trel_glob_module).
  foreach(dep IN LISTS T_DEPS)
    if(TARGET ${dep}_gtest)
      target_link_libraries(${name}_test PRIVATE ${dep}_gtest)
    endif()
  endforeach()
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 900
                       ENVIRONMENT "TREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# trel_glob_module(NAME DEPS ... TEST_DEPS ...): a module that several people grow at once. Its
# sources are every .cpp below the folder (tests excluded); its tests every *_test.cpp below it.
# Its *_gtest.cpp files need GoogleTest: they go into every test program that names the module in
# its DEPS (an object library trel_NAME_gtest), so that the module itself stays free of it.
function(trel_glob_module name)
  cmake_parse_arguments(G "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all})
  list(FILTER sources EXCLUDE REGEX "_(g)?test\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(gtest_sources ${all})
  list(FILTER gtest_sources INCLUDE REGEX "_gtest\\.cpp$")
  if(sources)
    trel_module(${name} SOURCES ${sources} DEPS ${G_DEPS})
  else()  # headers only, so far
    add_library(trel_${name} INTERFACE)
    target_include_directories(trel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(trel_${name} INTERFACE trel_settings ${G_DEPS})
  endif()
  if(gtest_sources)
    add_library(trel_${name}_gtest OBJECT ${gtest_sources})
    target_link_libraries(trel_${name}_gtest PUBLIC trel_${name} GTest::gtest)
  endif()
  if(tests)
    trel_test(${name} SOURCES ${tests} DEPS trel_${name} ${G_TEST_DEPS})
  endif()
endfunction()
