# A fake NVIDIA management library for the GPU probe tests, placed at
# <build>/fake-nvml/libnvidia-ml.so.1; tests reach it through LD_LIBRARY_PATH.
if(ORVIX_TESTS)
  add_library(fake_nvml SHARED ${CMAKE_SOURCE_DIR}/tests/doubles/fake_nvml.c)
  set_target_properties(fake_nvml PROPERTIES
    OUTPUT_NAME nvidia-ml
    SUFFIX ".so.1"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-nvml)
  # Loaded into sanitized test processes: plain code, no sanitizer runtime of its own.
  target_compile_options(fake_nvml PRIVATE -fno-sanitize=all)
  target_link_options(fake_nvml PRIVATE -fno-sanitize=all)
endif()
