# Fuzz targets of the front doors: fuzz/<name>.cpp, each with a seed corpus in
# fuzz/corpus/<name>/. The test build links each target with a replay driver
# and replays its corpus as an ordinary test; a clang build with ORVIX_FUZZ=ON
# links them with libFuzzer for `make fuzz` (fuzz/run-all.sh).
file(GLOB ORVIX_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
list(REMOVE_ITEM ORVIX_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
if(ORVIX_FUZZ)
  add_custom_target(fuzz_targets)
  foreach(fuzz_source ${ORVIX_FUZZ_SOURCES})
    get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
    add_executable(fuzz_${fuzz_name} ${fuzz_source})
    target_link_libraries(fuzz_${fuzz_name} PRIVATE orvix)
    target_link_options(fuzz_${fuzz_name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${fuzz_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz_targets fuzz_${fuzz_name})
  endforeach()
elseif(ORVIX_TESTS)
  # The replay driver is compiled once for all the targets.
  add_library(fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  foreach(fuzz_source ${ORVIX_FUZZ_SOURCES})
    get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
    add_executable(fuzz_${fuzz_name} ${fuzz_source})
    target_link_libraries(fuzz_${fuzz_name} PRIVATE fuzz_replay_main orvix)
    set_target_properties(fuzz_${fuzz_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_test(NAME FuzzReplay.${fuzz_name} COMMAND fuzz_${fuzz_name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${fuzz_name})
    set_tests_properties(FuzzReplay.${fuzz_name} PROPERTIES TIMEOUT 300
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endif()
