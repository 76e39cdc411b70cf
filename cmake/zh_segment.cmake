# The Chinese segmenter's dictionary and position model, converted from the
# python3-jieba package at build time and embedded zstd-compressed.
set(ORVIX_JIEBA_DIR /usr/lib/python3/dist-packages/jieba CACHE PATH "Folder of the python3-jieba package")
find_program(ORVIX_ZSTD zstd REQUIRED)
set(ORVIX_ZH_ZST ${CMAKE_BINARY_DIR}/generated/zh_segment_data.zst)
set(ORVIX_ZH_CPP ${CMAKE_BINARY_DIR}/generated/zh_segment_data.cpp)
add_custom_command(
  OUTPUT ${ORVIX_ZH_ZST} ${ORVIX_ZH_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/zh_segment_data.py
          --jieba ${ORVIX_JIEBA_DIR} --zst ${ORVIX_ZH_ZST} --cpp ${ORVIX_ZH_CPP} --zstd ${ORVIX_ZSTD}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/zh_segment_data.py
          ${ORVIX_JIEBA_DIR}/dict.txt
          ${ORVIX_JIEBA_DIR}/finalseg/prob_start.py
          ${ORVIX_JIEBA_DIR}/finalseg/prob_trans.py
          ${ORVIX_JIEBA_DIR}/finalseg/prob_emit.py
  COMMENT "Converting the Chinese segmenter's dictionary"
  VERBATIM)
# Byte arrays share no templates with other files: the file is compiled alone, not in a unity batch.
target_sources(orvix PRIVATE ${ORVIX_ZH_CPP})
set_source_files_properties(${ORVIX_ZH_CPP} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${ORVIX_ZH_ZST}
  SKIP_UNITY_BUILD_INCLUSION ON)
