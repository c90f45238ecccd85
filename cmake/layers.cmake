# Builds one library per row of cmake/layers.table (see that file for the columns). A layer is
# every .cpp below its folders; a static layer without sources yet is an interface library so that
# the layers below it can already link it.
function(tdv_layers_from_table table)
  file(STRINGS ${table} rows REGEX "^[^#].*\\|")
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" cols "${row}")
    list(GET cols 0 name)
    list(GET cols 1 kind)
    list(GET cols 2 dirs)
    list(GET cols 3 links)
    foreach(var name kind dirs links)
      string(STRIP "${${var}}" ${var})
      separate_arguments(${var} UNIX_COMMAND "${${var}}")
    endforeach()
    tdv_layer(${name} ${kind} DIRS ${dirs} LINKS ${links})
  endforeach()
endfunction()

# Sources compile in batches (unity builds): most of a file's build time goes to the headers and
# templates it shares with its neighbours, so a batch pays for them once. So a name at namespace
# scope in a source's anonymous namespace (or a static one) must be unique among its target's
# sources. GCC takes a source's own types in an anonymous namespace, used inside a template from a
# header, for a header's when the source is an included file, as every source of a batch is.
set(TDV_UNITY_BATCH 8 CACHE STRING "Sources per unity batch in the layers; 0 compiles each alone")
# A test file's names need only be unique among its layer's tests, so tests batch more widely; a
# batch of sixteen costs about two thirds of two batches of eight.
set(TDV_TEST_UNITY_BATCH 16 CACHE STRING "Test files per unity batch; 0 compiles each alone")
function(tdv_unity target batch)
  if(batch GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(tdv_layer name kind)
  cmake_parse_arguments(L "" "" "DIRS;LINKS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS L_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(sources AND kind STREQUAL "static")
    add_library(${name} STATIC ${sources})
  elseif(sources AND kind STREQUAL "shared")
    add_library(${name} SHARED ${sources})
  elseif(sources AND kind STREQUAL "module")
    # Its code is an object library, so that tests can link the same objects into a program that
    # embeds the interpreter; its links (the engine whole, a version script) are made by the face it
    # serves. The objects see the layers' headers without linking them: the face links the engine.
    add_library(${name}_objects OBJECT ${sources})
    set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
    tdv_unity(${name}_objects ${TDV_UNITY_BATCH})
    target_include_directories(${name}_objects PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name}_objects PRIVATE ${L_LINKS})
    add_library(${name} MODULE $<TARGET_OBJECTS:${name}_objects>)
    if(TDV_TEST_SET STREQUAL "stress")
      set_target_properties(${name} ${name}_objects PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    return()
  elseif(kind STREQUAL "static" OR kind STREQUAL "shared" OR kind STREQUAL "headers" OR kind STREQUAL "module")
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LINKS})
    return()
  else()
    message(FATAL_ERROR "layer ${name}: unknown kind '${kind}'")
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LINKS})
  tdv_unity(${name} ${TDV_UNITY_BATCH})
  if(TDV_TEST_SET STREQUAL "stress")
    # Built only when a stress test links it.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# tdv_layer_tests(<layer> [IN_STRESS_SET]): the tests of one layer from tests/cpp/<layer>/. Files
# named *_stress_test.cpp (the cross-thread stress tests) form tdv_<layer>_stress_tests, labelled
# "<layer>;stress"; the others form tdv_<layer>_tests, labelled "<layer>". When TDV_TEST_SET is
# "stress" (the thread-sanitizer build) only the stress executables are built, and the whole suite
# of the layers marked IN_STRESS_SET.
function(tdv_layer_tests layer)
  cmake_parse_arguments(T "IN_STRESS_SET" "" "" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/*.cpp)
  set(stress_sources ${sources})
  list(FILTER stress_sources INCLUDE REGEX "_stress_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_stress_test\\.cpp$")
  if(sources AND (TDV_TEST_SET STREQUAL "all" OR T_IN_STRESS_SET))
    tdv_test_executable(tdv_${layer}_tests ${layer} "${layer}" ${sources})
  endif()
  if(stress_sources)
    tdv_test_executable(tdv_${layer}_stress_tests ${layer} "${layer};stress" ${stress_sources})
  endif()
endfunction()

# Test executables are not position independent: every test runs in a process of its own, and
# under the sanitizers relocating a position-independent executable at start-up costs more than
# most tests take.
function(tdv_test_executable exe layer labels)
  add_executable(${exe} ${ARGN})
  set_target_properties(${exe} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  # Test files compile in batches like the layers' sources: a name in a test file's anonymous
  # namespace must be unique among its layer's tests.
  tdv_unity(${exe} ${TDV_TEST_UNITY_BATCH})
  target_link_libraries(${exe} PRIVATE tdv_${layer} tdv_test_support GTest::gtest GTest::gtest_main)
  # Stress tests run longest: a high cost makes CTest start them first, also on a fresh checkout.
  set(cost 0)
  if(exe MATCHES "_stress_tests$")
    set(cost 1000)
  endif()
  gtest_discover_tests(${exe} PROPERTIES LABELS ${layer} COST ${cost} DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests passes list-valued properties on as separate words, so a second label is
  # set by a CTest include read after the discovered tests, from the list of their names.
  if(NOT labels STREQUAL layer)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
    file(CONFIGURE OUTPUT ${include_file} @ONLY CONTENT
         "if(@exe@_TESTS)\n  set_tests_properties(\${@exe@_TESTS} PROPERTIES LABELS \"@labels@\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endif()
endfunction()
