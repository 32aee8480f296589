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
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 600
                       ENVIRONMENT "TREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
