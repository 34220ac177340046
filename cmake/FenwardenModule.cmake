# Every .cpp under `folder`, less those whose path matches one of the
# regular expressions that follow it.
function(fenwarden_glob_sources out folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  foreach(pattern IN LISTS ARGN)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# The headers of Qt's widgets, which the application's sources nearly all
# include: parsing them again in every file was most of its compile time, so
# the application's library compiles them once. Other libraries gain nothing:
# their files spend their time generating code, and a larger precompiled
# header costs more to load than their headers to parse. The application's
# tests take none either: GCC 12 then reports the standard library's string
# copies (-Warray-bounds) as if they were the tests' own code.
set(FENWARDEN_QT_HEADERS
  <functional> <memory> <optional> <string> <vector>
  <QApplication> <QEvent> <QHBoxLayout> <QLabel> <QMenu> <QPainter> <QPointer> <QPushButton> <QVBoxLayout> <QWidget>)

# Paths of this checkout and its build that a target's code needs (the
# source and build folders, fixtures, programs its tests start): written to
# the target's own BuildPaths.h, which only the files that use them include,
# rather than onto every file's compile line. Other files then compile alike
# in every checkout, so a second checkout's build is served by the compiler
# cache (given a ccache base_dir above both). Arguments are pairs of a name and its value, which may hold
# generator expressions.
function(fenwarden_build_paths target)
  set(folder ${CMAKE_BINARY_DIR}/BuildPaths/${target})
  get_target_property(defined ${target} FENWARDEN_BUILD_PATHS)
  if(NOT defined)
    file(GENERATE OUTPUT ${folder}/BuildPaths.h CONTENT
         "#pragma once\n$<JOIN:$<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},FENWARDEN_BUILD_PATHS>>,>")
    target_include_directories(${target} PRIVATE ${folder})
  endif()
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name value)
    set_property(TARGET ${target} APPEND PROPERTY FENWARDEN_BUILD_PATHS "#define ${name} \"${value}\"\n")
  endwhile()
endfunction()

# A module is a static library built from every source under its folder.
# Globbing keeps subsystems that land separately from colliding in build files.
# PRECOMPILE: headers to compile once for all of its sources.
function(fenwarden_module name)
  cmake_parse_arguments(ARG "" "" "LINK;EXCLUDE;PRECOMPILE" ${ARGN})
  fenwarden_glob_sources(sources ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_EXCLUDE})
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  if(ARG_PRECOMPILE)
    target_precompile_headers(${name} PRIVATE ${ARG_PRECOMPILE})
  endif()
endfunction()

# A library of test doubles that several test programs share, built from
# every source under the tests' `folder`: only tests and benchmarks link it,
# so no product binary carries a double.
function(fenwarden_test_support name folder)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  fenwarden_glob_sources(sources ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

include(GoogleTest)

# One GoogleTest executable per module, from every test source under its
# folder except those that EXCLUDE leaves to an executable of their own.
# OWN_MAIN: the folder holds the executable's main(), which must set up what
# GoogleTest's own main cannot (an application object of a toolkit).
# UNINSTRUMENTED_QT: GoogleTest patterns of the tests whose threads hand work
# to each other only inside Qt's, GLib's or libdbus's own code; they carry the
# label tsan-uninstrumented-qt, which the ThreadSanitizer run leaves out
# (scripts/sanitize says why).
# TAKE_EVERY_DESCRIPTOR: patterns of the tests that take every descriptor the
# process may open; they carry the label takes-every-descriptor, which the
# run of clang's type checks leaves out (scripts/sanitize says why).
function(fenwarden_tests name folder)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "LINK;EXCLUDE;UNINSTRUMENTED_QT;TAKE_EVERY_DESCRIPTOR" ${ARGN})
  fenwarden_glob_sources(sources ${CMAKE_CURRENT_SOURCE_DIR}/${folder} ${ARG_EXCLUDE})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock)
  # The tests' own code compiles in a third less time at -O1 than at -O2 (its
  # fixtures and assertions are mostly inlined templates); the libraries
  # under test keep the build's optimisation.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  fenwarden_build_paths(${name}
    FENWARDEN_SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    FENWARDEN_BUILD_DIR "${CMAKE_BINARY_DIR}"
    FENWARDEN_FIXTURES_DIR "${CMAKE_SOURCE_DIR}/Tests/Fixtures")
  # Each test case is a CTest entry of its own, so a failure names its test.
  # Listed when CTest runs, so building never runs a test program. Each has
  # a time limit: a test that hangs fails instead of holding the run.
  set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  set(labelled "")
  foreach(group UNINSTRUMENTED_QT:tsan-uninstrumented-qt TAKE_EVERY_DESCRIPTOR:takes-every-descriptor)
    string(REPLACE ":" ";" group "${group}")
    list(GET group 0 keyword)
    list(GET group 1 label)
    if(ARG_${keyword})
      list(JOIN ARG_${keyword} ":" patterns)
      gtest_discover_tests(${name} ${discovery} TEST_FILTER "${patterns}"
                           PROPERTIES LABELS ${label} TIMEOUT ${FENWARDEN_TEST_TIMEOUT})
      list(APPEND labelled ${ARG_${keyword}})
    endif()
  endforeach()
  if(labelled)
    list(JOIN labelled ":" patterns)
    gtest_discover_tests(${name} ${discovery} TEST_FILTER "-${patterns}"
                         PROPERTIES TIMEOUT ${FENWARDEN_TEST_TIMEOUT})
  else()
    gtest_discover_tests(${name} ${discovery} PROPERTIES TIMEOUT ${FENWARDEN_TEST_TIMEOUT})
  endif()
endfunction()
