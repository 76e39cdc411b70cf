# The model catalog and the text resources installs write, embedded as byte arrays.
set(ORVIX_CATALOG_CPP ${CMAKE_BINARY_DIR}/generated/model_catalog_data.cpp)
add_custom_command(
  OUTPUT ${ORVIX_CATALOG_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.py --out ${ORVIX_CATALOG_CPP}
          orvix_model_catalog_json=${CMAKE_SOURCE_DIR}/src/model_catalog.json
          orvix_ppocr_keys_v1=${CMAKE_SOURCE_DIR}/src/model_catalog_ppocr_keys_v1.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.py ${CMAKE_SOURCE_DIR}/src/model_catalog.json
          ${CMAKE_SOURCE_DIR}/src/model_catalog_ppocr_keys_v1.txt
  COMMENT "Embedding the model catalog"
  VERBATIM)
# Byte arrays share no templates with other files: the file is compiled alone, not in a unity batch.
target_sources(orvix PRIVATE ${ORVIX_CATALOG_CPP})
set_source_files_properties(${ORVIX_CATALOG_CPP} PROPERTIES GENERATED TRUE SKIP_UNITY_BUILD_INCLUSION ON)
