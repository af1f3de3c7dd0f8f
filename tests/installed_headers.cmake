# Every header the install takes (each *.hpp under vimbra_plugin/ outside an
# internal/ folder) and the header vimbra_plugin_embed_directory() generates
# must compile on its own: one translation unit per header, which includes it
# first. Two more include them all, in name order and reversed, so that no
# header breaks another included before it. Compiling is the test.
file(GLOB_RECURSE installedHeaders CONFIGURE_DEPENDS
  RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/vimbra_plugin/*.hpp)
list(FILTER installedHeaders EXCLUDE REGEX "(^|/)internal/")
list(SORT installedHeaders)
list(APPEND installedHeaders checkedFS.hpp)  # generated below

set(checkDir ${CMAKE_CURRENT_BINARY_DIR}/installed_headers)
set(checkSources)
set(forward "")
foreach(header IN LISTS installedHeaders)
  string(MAKE_C_IDENTIFIER ${header} stem)
  file(CONFIGURE OUTPUT ${checkDir}/${stem}.cpp CONTENT "#include \"${header}\"\n")
  list(APPEND checkSources ${checkDir}/${stem}.cpp)
  string(APPEND forward "#include \"${header}\"\n")
endforeach()
list(REVERSE installedHeaders)
set(backward "")
foreach(header IN LISTS installedHeaders)
  string(APPEND backward "#include \"${header}\"\n")
endforeach()
file(CONFIGURE OUTPUT ${checkDir}/all_in_name_order.cpp CONTENT "${forward}")
file(CONFIGURE OUTPUT ${checkDir}/all_in_reverse_order.cpp CONTENT "${backward}")
list(APPEND checkSources ${checkDir}/all_in_name_order.cpp ${checkDir}/all_in_reverse_order.cpp)

add_library(installed_headers_check OBJECT ${checkSources})
target_link_libraries(installed_headers_check PRIVATE vimbra_plugin)
vimbra_plugin_embed_directory(TARGET installed_headers_check DIR ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/web
  NAME checkedFS)
