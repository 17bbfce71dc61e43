# Each folder under src/ is one static library, vk_<folder>, built from the
# .cpp files in it. Modules name the modules they use, so a test links only
# what it exercises.
function(vk_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # Headers only, so far.
    add_library(vk_${name} INTERFACE)
    target_include_directories(vk_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vk_${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(vk_${name} STATIC ${srcs})
  target_include_directories(vk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vk_${name} PUBLIC ${M_DEPS})
endfunction()

# One test program per folder under tests/, from every .cpp in it.
# OAUTH_PORT_TESTS: a gtest filter of the tests that bind the fixed OAuth
# redirect port; they share one resource lock, so parallel runs of ctest
# never have two of them on the port at once.
function(vk_test name)
  cmake_parse_arguments(T "" "OAUTH_PORT_TESTS" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    VK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_OAUTH_PORT_TESTS)
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
      TEST_FILTER "${T_OAUTH_PORT_TESTS}" TEST_LIST test_${name}_port_tests
      PROPERTIES ENVIRONMENT "NO_COLOR=1" RESOURCE_LOCK oauth_redirect_port)
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
      TEST_FILTER "-${T_OAUTH_PORT_TESTS}"
      PROPERTIES ENVIRONMENT "NO_COLOR=1")
  else()
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "NO_COLOR=1")
  endif()
endfunction()
