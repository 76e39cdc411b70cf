# The coarse pass of the nearest-neighbour index scans every indexed row per search: unoptimised or
# instrumented, its loop is not vectorised and semantic search crawls in the sanitizer test build. The file
# holds arithmetic on the buffers it is given only. Compiled with other options than the library's, it can
# neither use the library's precompiled header nor join a unity batch.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/vector/ann_kernel.cpp PROPERTIES COMPILE_OPTIONS "-O3;-fno-sanitize=all"
  SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
