# Engines built for tests: the engine's own entry with a test extension, at
# <build>/test-engines/<name>. Every test binary depends on them.
if(ORVIX_TESTS AND NOT ORVIX_FUZZ)
  add_executable(orvix-role-engine ${CMAKE_SOURCE_DIR}/tests/doubles/role_engine.cpp)
  orvix_link_library(orvix-role-engine)
  set_target_properties(orvix-role-engine PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-engines)
  list(APPEND ORVIX_TEST_HELPERS orvix-role-engine)
endif()
