# pilvar_module(NAME [DEPS target...])
# One static library per folder under src/pilvar: every *.cpp of the folder (and its
# sub-folders) except *_test.cpp. The *_test.cpp files form the test program
# pilvar_<NAME>_tests, registered with CTest. A folder can therefore grow by adding
# files only; build one module and its tests with:
#   cmake --build build --target pilvar_<NAME>_tests
function(pilvar_module NAME)
  cmake_parse_arguments(PM "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_src "")
  set(_tests "")
  foreach(_f ${_all})
    if(_f MATCHES "_test\\.cpp$")
      list(APPEND _tests "${_f}")
    elseif(_f MATCHES "/(linux|macos)/")
      # platform branches are added by the module's own CMakeLists
    else()
      list(APPEND _src "${_f}")
    endif()
  endforeach()
  # Only the files that name the source tree get its path: a definition on every file would
  # make each checkout's objects differ, and a compiler cache could not share them.
  foreach(_f ${_all})
    file(STRINGS "${_f}" _names_root REGEX "PILVAR_SOURCE_ROOT" LIMIT_COUNT 1)
    if(_names_root)
      set_source_files_properties("${_f}" PROPERTIES
        COMPILE_DEFINITIONS "PILVAR_SOURCE_ROOT=\"${CMAKE_SOURCE_DIR}\"")
    endif()
  endforeach()
  set(_lib pilvar_${NAME})
  add_library(${_lib} STATIC ${_src})
  target_include_directories(${_lib} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${_lib} PUBLIC ${PM_DEPS})
  if(PILVAR_TESTS AND _tests)
    set(_exe pilvar_${NAME}_tests)
    add_executable(${_exe} ${_tests})
    target_link_libraries(${_exe} PRIVATE ${_lib} ${PM_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${_exe} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "PILVAR_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()
