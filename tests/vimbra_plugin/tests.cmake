# The SDK's tests that are no GoogleTest executable: the CMake functions it
# installs, tried on tiny projects of their own.
add_test(NAME EmbedDirectory.FileNames
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
          "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/embed_names" "-DGENERATOR=${CMAKE_GENERATOR}"
          "-DCXX=${CMAKE_CXX_COMPILER}"
          -P "${CMAKE_CURRENT_LIST_DIR}/embed_names_test.cmake")
set_tests_properties(EmbedDirectory.FileNames PROPERTIES TIMEOUT 120)

# The conformance checker: its own test runs it against a fixture plugin that
# breaks the protocol in one way per case; the function registers the plain
# check for the fixture and for vimbra-waf, which logs its banner before it
# binds and so gets a port from the checker.
add_executable(conformance_fixture ${CMAKE_CURRENT_LIST_DIR}/conformance_fixture.cpp)
target_link_libraries(conformance_fixture PRIVATE test_support)
target_compile_definitions(conformance_test PRIVATE
  VIMBRA_CHECK_PATH="$<TARGET_FILE:vimbra_plugin::check>"
  VIMBRA_FIXTURE_PATH="$<TARGET_FILE:conformance_fixture>")
add_dependencies(conformance_test conformance_fixture vimbra-plugin-check)
vimbra_plugin_add_conformance_test(conformance_fixture)
vimbra_plugin_add_conformance_test(vimbra-waf CHOOSE_PORT)
