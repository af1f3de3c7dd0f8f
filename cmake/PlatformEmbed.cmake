# platform_embed_directory(TARGET <target> DIR <dir> NAME <symbol>)
#
# Compiles the directory <dir> into <target> as a read-only file tree. The
# tree holds the directory itself under its base name, so DIR .../web gives
# the paths "web", "web/index.html", ... The target gets a header <symbol>.hpp
# that declares `extern const platform::embed::FS <symbol>;`. The tree is
# regenerated whenever a file below <dir> is added, removed or changed.
set(PLATFORM_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/PlatformEmbedGenerate.cmake)

function(platform_embed_directory)
  cmake_parse_arguments(ARG "" "TARGET;DIR;NAME" "" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_DIR OR NOT ARG_NAME)
    message(FATAL_ERROR "platform_embed_directory: TARGET, DIR and NAME are required")
  endif()
  get_filename_component(dir "${ARG_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(outDir "${CMAKE_CURRENT_BINARY_DIR}/embed/${ARG_TARGET}")
  set(outCpp "${outDir}/${ARG_NAME}.cpp")
  set(outHpp "${outDir}/${ARG_NAME}.hpp")
  add_custom_command(
    OUTPUT "${outCpp}" "${outHpp}"
    COMMAND "${CMAKE_COMMAND}" "-DDIR=${dir}" "-DNAME=${ARG_NAME}" "-DOUT_CPP=${outCpp}"
            "-DOUT_HPP=${outHpp}" -P "${PLATFORM_EMBED_GENERATOR}"
    DEPENDS ${files} "${PLATFORM_EMBED_GENERATOR}"
    COMMENT "Embedding ${dir} as ${ARG_NAME}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE "${outCpp}" "${outHpp}")
  target_include_directories(${ARG_TARGET} PRIVATE "${outDir}")
endfunction()
