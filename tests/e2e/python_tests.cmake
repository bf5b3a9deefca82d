# vorn_add_python_tests(PREFIX LABELS label... [FIXTURES fixture...] [WINDOW gtk4 [SCALE n]]):
# registers every test method of
# the calling folder's test_*.py files as a ctest test of its own, named
# PREFIX.module.Class.method, so that they run in parallel under ctest -j. They
# run the real vornsetup (vornsetup-seams where they need a seam) and vornkit with the harness of tests/e2e importable;
# what a failed test keeps goes to output/ in the folder's build directory.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(vorn_add_python_tests prefix)
  cmake_parse_arguments(P "" "WINDOW;SCALE" "LABELS;FIXTURES" ${ARGN})
  # WINDOW gtk4: only the tests that hold for both windows, against the GTK 4
  # one, at the screen scale SCALE (1 by default).
  set(list_args "")
  set(window_env "")
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/output)
  if(P_WINDOW)
    set(list_args --both-windows)
    if(NOT P_SCALE)
      set(P_SCALE 1)
    endif()
    set(out_dir ${out_dir}/${prefix})
    set(window_env ";E2E_WINDOW=${P_WINDOW};E2E_SCALE=${P_SCALE}")
  endif()
  set(e2e ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.py ${e2e}/harness.py
       ${e2e}/list_tests.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1
            ${Python3_EXECUTABLE} ${e2e}/list_tests.py ${CMAKE_CURRENT_SOURCE_DIR} ${list_args}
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
  if(TARGET vornsetup-gtk4)
    set(window "${window};VORN_WITH_GTK4=1;VORNSETUP_GTK4=$<TARGET_FILE:vornsetup-gtk4>;VORNSETUP_GTK4_SEAMS=$<TARGET_FILE:vornsetup-gtk4-seams>")
  else()
    set(window "${window};VORN_WITH_GTK4=0")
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
      ENVIRONMENT "${window};PYTHONPATH=${e2e};VORNSETUP=$<TARGET_FILE:vornsetup>;VORNSETUP_SEAMS=$<TARGET_FILE:vornsetup-seams>;VORNKIT=$<TARGET_FILE:vornkit>;HOLD_OPEN_LIB=$<TARGET_FILE:hold_open>;E2E_OUTPUT_DIR=${out_dir};PYTHONDONTWRITEBYTECODE=1${window_env}")
  endforeach()
endfunction()
