# vorn_add_python_tests(PREFIX LABELS label... [FIXTURES fixture...]): registers every test method of
# the calling folder's test_*.py files as a ctest test of its own, named
# PREFIX.module.Class.method, so that they run in parallel under ctest -j. They
# run the real vornsetup (vornsetup-seams where they need a seam) and vornkit with the harness of tests/e2e importable;
# what a failed test keeps goes to output/ in the folder's build directory.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(vorn_add_python_tests prefix)
  cmake_parse_arguments(P "" "" "LABELS;FIXTURES" ${ARGN})
  set(e2e ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.py ${e2e}/harness.py
       ${e2e}/list_tests.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1
            ${Python3_EXECUTABLE} ${e2e}/list_tests.py ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE ids
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${prefix}: could not list the tests of ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  string(REPLACE "\n" ";" ids "${ids}")
  # The window's own program exists only in a build with the window.
  if(TARGET vornsetup-gtk2)
    set(window "VORN_WITH_GTK2=1;VORNSETUP_GTK2=$<TARGET_FILE:vornsetup-gtk2>")
  else()
    set(window "VORN_WITH_GTK2=0")
  endif()
  foreach(id IN LISTS ids)
    if(id STREQUAL "")
      continue()
    endif()
    add_test(NAME ${prefix}.${id}
             COMMAND ${Python3_EXECUTABLE} -m unittest -v ${id}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${prefix}.${id} PROPERTIES
      TIMEOUT 180
      LABELS "${P_LABELS}"
      SKIP_REGULAR_EXPRESSION "skipped '"
      FIXTURES_REQUIRED "${P_FIXTURES}"
      ENVIRONMENT "${window};PYTHONPATH=${e2e};VORNSETUP=$<TARGET_FILE:vornsetup>;VORNSETUP_SEAMS=$<TARGET_FILE:vornsetup-seams>;VORNKIT=$<TARGET_FILE:vornkit>;HOLD_OPEN_LIB=$<TARGET_FILE:hold_open>;E2E_OUTPUT_DIR=${CMAKE_CURRENT_BINARY_DIR}/output;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()
