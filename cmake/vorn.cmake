# Helpers shared by every folder's CMakeLists.txt.
#
# vorn_rooms(<dir> <var>)
#   Sets <var> to the rooms of folder <dir>: the sub-folders of <dir>/src (one level), each a part of the
#   folder's design whose sources build like the folder's own and whose headers are on the include path.
# vorn_folder(<dir> [PROGRAMS <name>...] [LIBS <lib>...] [EXCLUDE <file>...])
#   Gathers <dir>/src/*.cpp and *.c and those of every room, <dir>/src/<room>/*.cpp and *.c, into the object
#   library vorn_<dir>; each program <name> has its entry in <dir>/src/<name>.cpp or in one room's
#   <dir>/src/<room>/<name>.cpp, which is left out of the object library and linked alone against vornlib.
#   Each EXCLUDE file (a name under <dir>/src) stays out of the object library: a source that only a library of
#   the folder's own links. <dir>/tests/*.cpp become one GoogleTest executable, <dir>_tests, registered with
#   CTest.
# vorn_fuzz(<dir>)
#   Each <dir>/fuzz/<name>_fuzz.cpp becomes the libFuzzer target fuzz_<name> (only with -DVORN_FUZZ=ON and
#   clang); hs/fuzz, where the common fuzz header lives, is on its include path.
# vorn_finish()
#   Gathers every folder's objects into the static archive vornlib and links the programs and tests.

set(VORN_OBJECT_LIBS "" CACHE INTERNAL "")
set(VORN_LINK_TARGETS "" CACHE INTERNAL "")
set(VORN_EXTRA_LIBS "" CACHE INTERNAL "")

function(vorn_rooms dir var)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/src/*)
  set(rooms "")
  foreach(e IN LISTS entries)
    if(IS_DIRECTORY ${e})
      list(APPEND rooms ${e})
    endif()
  endforeach()
  set(${var} ${rooms} PARENT_SCOPE)
endfunction()

function(vorn_folder dir)
  cmake_parse_arguments(VF "" "" "PROGRAMS;LIBS;EXCLUDE" ${ARGN})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/src)
  # The rooms' sources are globbed with the folder's own, so a file added to a room (or a new room with
  # sources) re-runs the configuration, which finds the room again.
  file(GLOB srcs CONFIGURE_DEPENDS ${src}/*.cpp ${src}/*.c ${src}/*/*.cpp ${src}/*/*.c)
  foreach(x IN LISTS VF_EXCLUDE)
    list(REMOVE_ITEM srcs ${src}/${x})
  endforeach()
  set(entries "")
  foreach(p IN LISTS VF_PROGRAMS)
    file(GLOB entry ${src}/${p}.cpp ${src}/*/${p}.cpp)
    list(LENGTH entry n)
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "program ${p}: ${n} entry files ${p}.cpp in ${src} and its rooms (one is needed)")
    endif()
    list(REMOVE_ITEM srcs ${entry})
    list(APPEND entries ${entry})
  endforeach()
  if(srcs)
    add_library(vorn_${dir} OBJECT ${srcs})
    set(VORN_OBJECT_LIBS ${VORN_OBJECT_LIBS} vorn_${dir} CACHE INTERNAL "")
  endif()
  if(VF_LIBS)
    set(VORN_EXTRA_LIBS ${VORN_EXTRA_LIBS} ${VF_LIBS} CACHE INTERNAL "")
  endif()
  foreach(p entry IN ZIP_LISTS VF_PROGRAMS entries)
    add_executable(${p} ${entry})
    set(VORN_LINK_TARGETS ${VORN_LINK_TARGETS} ${p} CACHE INTERNAL "")
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${dir}_tests ${tests})
    target_link_libraries(${dir}_tests PRIVATE GTest::gtest_main GTest::gmock)
    # The test files of a folder in VORN_UNITY_TESTS are compiled a few at a time as one translation unit:
    # each file's share of GoogleTest's and the wide headers is then compiled once a batch rather than once a
    # file. A file whose names clash with another's is listed in VORN_UNITY_SKIP and compiled alone.
    if(dir IN_LIST VORN_UNITY_TESTS)
      set_target_properties(${dir}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VORN_UNITY_BATCH})
      foreach(f IN LISTS VORN_UNITY_SKIP)
        if(f MATCHES "^${dir}/tests/")
          set_source_files_properties(${CMAKE_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
    set(VORN_LINK_TARGETS ${VORN_LINK_TARGETS} ${dir}_tests CACHE INTERNAL "")
    # Tests run with the kernel module and message files of this build tree, from a scratch directory.
    set(work ${CMAKE_BINARY_DIR}/testwork/${dir})
    file(MAKE_DIRECTORY ${work})
    gtest_discover_tests(${dir}_tests
      WORKING_DIRECTORY ${work}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${VORN_TEST_TIMEOUT})
    # The environment is a list, which the discovery would split into separate properties: it is set on
    # the discovered tests by a file that CTest reads after theirs.
    set(envfile ${CMAKE_CURRENT_BINARY_DIR}/${dir}_tests_env.cmake)
    file(WRITE ${envfile}
      "if(DEFINED ${dir}_tests_TESTS)\n"
      "  set_tests_properties(\${${dir}_tests_TESTS} PROPERTIES ENVIRONMENT "
      "\"QVPATH=${CMAKE_BINARY_DIR}/lib;MSGPATH=${CMAKE_BINARY_DIR}/msg;VORN_TEST_BIN=${CMAKE_BINARY_DIR}/bin;"
      "VORN_SOURCE_DIR=${CMAKE_SOURCE_DIR}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${envfile})
  endif()
endfunction()

function(vorn_fuzz dir)
  file(GLOB fuzz_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/fuzz/*_fuzz.cpp)
  foreach(fsrc IN LISTS fuzz_srcs)
    get_filename_component(name ${fsrc} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${name})
    add_executable(fuzz_${name} ${fsrc})
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/hs/fuzz)
    target_link_libraries(fuzz_${name} PRIVATE vornlib)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

function(vorn_finish)
  set(objs "")
  foreach(lib IN LISTS VORN_OBJECT_LIBS)
    list(APPEND objs $<TARGET_OBJECTS:${lib}>)
  endforeach()
  # An empty archive still needs one source.
  add_library(vornlib STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp ${objs})
  target_link_libraries(vornlib PUBLIC Threads::Threads ${CMAKE_DL_LIBS} ${VORN_EXTRA_LIBS})
  foreach(t IN LISTS VORN_LINK_TARGETS)
    target_link_libraries(${t} PRIVATE vornlib)
    # Programs and tests export their symbols so that loaded modules can call back into the host layer.
    set_target_properties(${t} PROPERTIES ENABLE_EXPORTS ON)
    add_dependencies(${t} qvmk)
  endforeach()
endfunction()
