# vimbra_plugin_embed_directory(TARGET <target> DIR <dir> NAME <symbol>)
#
# Compiles the directory <dir> into <target> as a read-only file tree. The
# tree holds the directory itself under its base name, so DIR .../web gives
# the paths "web", "web/index.html", ... The target gets a header <symbol>.hpp
# that declares `extern const vimbra_plugin::platform::embed::FS <symbol>;`. The tree is
# regenerated whenever an entry below <dir> is added, removed or changed; the
# generated sources change (and recompile) only when the tree does.
function(vimbra_plugin_embed_directory)
  cmake_parse_arguments(ARG "" "TARGET;DIR;NAME" "" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_DIR OR NOT ARG_NAME)
    message(FATAL_ERROR "vimbra_plugin_embed_directory: TARGET, DIR and NAME are required")
  endif()
  if(NOT ARG_NAME MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "vimbra_plugin_embed_directory: NAME '${ARG_NAME}' is not a C++ identifier")
  endif()
  get_filename_component(dir "${ARG_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "vimbra_plugin_embed_directory: ${dir} is not a directory")
  endif()
  # Directories too: their times change when an entry is added or removed.
  file(GLOB_RECURSE entries CONFIGURE_DEPENDS LIST_DIRECTORIES true "${dir}/*")
  # Names CMake cannot carry through to the build are refused here, by name,
  # before the build tool fails on files that do not exist: a ";" splits a
  # name into two list items, DEPENDS turns a "\" into "/", the generated
  # build files do not escape "|" or line breaks, and CMake writes the names of
  # a CONFIGURE_DEPENDS glob unescaped into its own check script, where a
  # double quote makes every build re-configure forever.
  set(cut "")
  foreach(entry IN LISTS entries)
    # A name cut at ";" comes as pieces one after another: the first names no
    # file, the others are not even below the directory.
    string(FIND "${entry}" "${dir}/" at)
    if(NOT at EQUAL 0)
      list(APPEND cut "${entry}")
      continue()
    endif()
    if(NOT cut STREQUAL "")
      break()
    endif()
    if(NOT EXISTS "${entry}" AND NOT IS_SYMLINK "${entry}")
      set(cut "${entry}")
      continue()
    endif()
    set(reason "")
    if(entry MATCHES "\\\\")
      set(reason "a \"\\\"")
    elseif(entry MATCHES "\"")
      set(reason "a double quote")
    elseif(entry MATCHES "[|]")
      set(reason "a \"|\"")
    elseif(entry MATCHES "[\r\n]")
      set(reason "a line break")
    endif()
    if(reason)
      string(REPLACE "\n" "\\n" entry "${entry}")
      string(REPLACE "\r" "\\r" entry "${entry}")
      message(FATAL_ERROR "vimbra_plugin_embed_directory: cannot embed '${entry}': ${reason} in a name (rename the file)")
    endif()
  endforeach()
  if(NOT cut STREQUAL "")
    message(FATAL_ERROR "vimbra_plugin_embed_directory: cannot embed '${cut}': a \";\" in a name (rename the file)")
  endif()
  # Beside this file, in the source tree as in an installed package; unlike a
  # variable set at include() time, this holds in every scope of the caller.
  set(generator "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VimbraPluginEmbedGenerate.cmake")
  set(outDir "${CMAKE_CURRENT_BINARY_DIR}/embed/${ARG_TARGET}")
  set(outCpp "${outDir}/${ARG_NAME}.cpp")
  set(outHpp "${outDir}/${ARG_NAME}.hpp")
  set(stamp "${outDir}/${ARG_NAME}.stamp")
  # The stamp is the output and the sources are by-products, so that a run that
  # leaves the sources untouched does not make their dependents rebuild.
  add_custom_command(
    OUTPUT "${stamp}"
    BYPRODUCTS "${outCpp}" "${outHpp}"
    COMMAND "${CMAKE_COMMAND}" "-DDIR=${dir}" "-DNAME=${ARG_NAME}" "-DOUT_CPP=${outCpp}"
            "-DOUT_HPP=${outHpp}" "-DSTAMP=${stamp}" -P "${generator}"
    DEPENDS "${dir}" ${entries} "${generator}"
    COMMENT "Embedding ${dir} as ${ARG_NAME}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE "${stamp}" "${outCpp}" "${outHpp}")
  target_include_directories(${ARG_TARGET} PRIVATE "${outDir}")
endfunction()
