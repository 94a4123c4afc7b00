# Page assets compiled into a program: tw_web_assets() bundles a page's ES modules into one classic script
# and embeds it, with other files, as bytes in a generated .cpp (and its header), so that the program reads
# no files at run time.
#
#   tw_web_assets(<target> HEADER <include path of the header> NAMESPACE <C++ namespace>
#                 BUNDLE <symbol> <bundle file name> <module>...   (in dependency order, entry module last)
#                 EMBED <symbol> <file> [<symbol> <file>]...)
#
# Each symbol becomes `extern const std::string_view` in the namespace. The bundle is also kept as
# ${CMAKE_BINARY_DIR}/generated/<bundle file name> for the tests. Paths are relative to the calling
# directory. The modules' form is restricted so that the bundler stays small; see web_assets_gen.cmake.
set(TW_WEB_ASSETS_GEN ${CMAKE_CURRENT_LIST_DIR}/web_assets_gen.cmake)

function(tw_web_assets target)
  cmake_parse_arguments(W "" "HEADER;NAMESPACE" "BUNDLE;EMBED" ${ARGN})
  set(gen ${CMAKE_BINARY_DIR}/generated)
  list(POP_FRONT W_BUNDLE bundle_symbol bundle_name)
  set(modules)
  foreach(m ${W_BUNDLE})
    list(APPEND modules ${CMAKE_CURRENT_SOURCE_DIR}/${m})
  endforeach()
  set(embeds)
  set(embed_files)
  while(W_EMBED)
    list(POP_FRONT W_EMBED symbol file)
    list(APPEND embeds "${symbol}=${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    list(APPEND embed_files ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endwhile()
  string(REPLACE ";" "|" modules_arg "${modules}")
  string(REPLACE ";" "|" embeds_arg "${embeds}")
  string(REGEX REPLACE "\\.h$" "" stem "${W_HEADER}")
  string(MAKE_C_IDENTIFIER "${stem}" stem)
  set(cpp ${gen}/${stem}.cpp)
  add_custom_command(
    OUTPUT ${cpp} ${gen}/${W_HEADER} ${gen}/${bundle_name}
    COMMAND ${CMAKE_COMMAND} -DCPP=${cpp} -DHEADER=${W_HEADER} -DGEN=${gen} -DNAMESPACE=${W_NAMESPACE}
            -DBUNDLE_SYMBOL=${bundle_symbol} -DBUNDLE=${gen}/${bundle_name} -DMODULES=${modules_arg}
            -DEMBEDS=${embeds_arg} -P ${TW_WEB_ASSETS_GEN}
    DEPENDS ${modules} ${embed_files} ${TW_WEB_ASSETS_GEN}
    COMMENT "Bundling and embedding ${bundle_name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${cpp})
  target_include_directories(${target} PUBLIC ${gen})
endfunction()
