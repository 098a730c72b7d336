# Embeds text resources (SQL scripts, page templates, prompts) into a generated C++ source.
# sivo_embed(<target> NAMESPACE <ns> FILES <f1> <f2> ...) makes `std::string_view <ns>::<symbol>()`
# for each file, where symbol is the file name with non-identifier characters turned into '_'.
# The header is <target>_embedded.h, or <BASENAME>_embedded.h when a target compiles another
# library's sources that include that library's header (the fuzz targets).
function(sivo_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;BASENAME" "FILES" ${ARGN})
  if(NOT E_BASENAME)
    set(E_BASENAME ${target})
  endif()
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${E_BASENAME}_embedded.cpp)
  set(out_h ${CMAKE_CURRENT_BINARY_DIR}/${E_BASENAME}_embedded.h)
  set(abs_files "")
  foreach(f IN LISTS E_FILES)
    if(IS_ABSOLUTE ${f})
      list(APPEND abs_files ${f})
    else()
      list(APPEND abs_files ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
  endforeach()
  # The list must reach the script as one argument: keep its semicolons away from the shell.
  string(REPLACE ";" "$<SEMICOLON>" files_arg "${abs_files}")
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DOUT_CPP=${out_cpp} -DOUT_H=${out_h} -DNS=${E_NAMESPACE}
            "-DFILES=${files_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding resources for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
