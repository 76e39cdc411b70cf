# ONNX Runtime is opened at run time and never linked; building needs only its C API
# headers, which scripts/fetch-runtimes.sh keeps in its cache. Without them the engine
# still builds, and every in-process model reports that it cannot load.
set(ORVIX_ORT_INCLUDE_DIR "" CACHE PATH "ONNX Runtime C API headers (empty: ask scripts/fetch-runtimes.sh)")
set(_orvix_ort_include "${ORVIX_ORT_INCLUDE_DIR}")
if(NOT _orvix_ort_include)
  execute_process(
    COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/fetch-runtimes.sh" --print ort-include
    OUTPUT_VARIABLE _orvix_ort_include
    ERROR_VARIABLE _orvix_ort_error
    RESULT_VARIABLE _orvix_ort_result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT _orvix_ort_result EQUAL 0)
    set(_orvix_ort_include "")
  endif()
endif()
if(_orvix_ort_include AND EXISTS "${_orvix_ort_include}/onnxruntime_c_api.h")
  message(STATUS "ONNX Runtime C API headers: ${_orvix_ort_include}")
  target_include_directories(orvix SYSTEM PRIVATE "${_orvix_ort_include}")
  target_compile_definitions(orvix PRIVATE ORVIX_HAVE_ORT_HEADERS=1)
else()
  message(WARNING "ONNX Runtime C API headers not found (${_orvix_ort_error}); "
                  "run scripts/fetch-runtimes.sh and configure again")
endif()
