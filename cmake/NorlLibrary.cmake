# norl_library(NAME [PUBLIC_DEPS <targets...>] [DEPS <targets...>]
#              [TEST_DEPS <targets...>] [TEST_LABELS <labels...>]
#              [CONCURRENT_TESTS <file names without _test.cpp...>])
# A library from include/ (public headers) and src/*.cpp of the calling
# folder; every tests/*_test.cpp becomes a test executable of its own.
# DEPS are private: users of the library see only PUBLIC_DEPS, the libraries
# its public headers include. A library without sources is an interface
# library; its dependencies are then all interface ones. TEST_LABELS label
# every test of the folder; the tests named in CONCURRENT_TESTS also get the
# label "concurrent" (see norl_add_test).
function(norl_library name)
  cmake_parse_arguments(L "" "" "PUBLIC_DEPS;DEPS;TEST_DEPS;TEST_LABELS;CONCURRENT_TESTS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_PUBLIC_DEPS} PRIVATE ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${L_PUBLIC_DEPS} ${L_DEPS})
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(_t ${_tests})
    get_filename_component(_tn ${_t} NAME_WE)
    set(_labels ${L_TEST_LABELS})
    string(REGEX REPLACE "_test$" "" _subject ${_tn})
    if(_subject IN_LIST L_CONCURRENT_TESTS)
      list(APPEND _labels concurrent)
    endif()
    norl_add_test(${name}_${_tn} SOURCES ${_t} LIBS ${name} ${L_TEST_DEPS} LABELS ${_labels})
  endforeach()
endfunction()
