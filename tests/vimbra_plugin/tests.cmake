# The SDK's tests that are no GoogleTest executable: the CMake functions it
# installs, tried on tiny projects of their own.
add_test(NAME EmbedDirectory.FileNames
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
          "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/embed_names" "-DGENERATOR=${CMAKE_GENERATOR}"
          "-DCXX=${CMAKE_CXX_COMPILER}"
          -P "${CMAKE_CURRENT_LIST_DIR}/embed_names_test.cmake")
set_tests_properties(EmbedDirectory.FileNames PROPERTIES TIMEOUT 120)
