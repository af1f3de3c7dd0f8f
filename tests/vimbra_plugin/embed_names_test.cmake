# vimbra_plugin_embed_directory and the names of the files it embeds: a name
# that CMake cannot carry to the build is refused when the project is
# configured, with the name and the reason; every other name builds, and a
# second build finds nothing to do. Each case is a tiny project of its own.
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch> -DGENERATOR=<generator>
#         -DCXX=<compiler> -P embed_names_test.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR WORK_DIR GENERATOR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_names_test: -D${var}=... is required")
  endif()
endforeach()

# Names are written with {S} for ";", {B} for "\", {Q} for '"', {P} for "|",
# {N}, {R} and {T} for line feed, carriage return and tab, which a CMake list or this
# table could not hold; "/" makes a directory.
function(decode out encoded)
  string(REPLACE "{S}" ";" name "${encoded}")
  string(REPLACE "{B}" "\\" name "${name}")
  string(REPLACE "{Q}" "\"" name "${name}")
  string(REPLACE "{P}" "|" name "${name}")
  string(REPLACE "{T}" "\t" name "${name}")
  string(REPLACE "{N}" "\n" name "${name}")
  string(REPLACE "{R}" "\r" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(fail message)
  message(SEND_ERROR "embed_names_test: ${message}")
endfunction()

# Writes a project embedding WORK_DIR/<case>/web, which holds `names`, and
# configures it; sets rc, out (stdout and stderr, lines unwrapped) and build.
function(configure case)
  set(src "${WORK_DIR}/${case}")
  set(build "${WORK_DIR}/${case}-build")
  file(REMOVE_RECURSE "${src}" "${build}")
  foreach(encoded IN LISTS ARGN)
    decode(name "${encoded}")
    file(WRITE "${src}/web/${name}" "${case}\n")
  endforeach()
  file(WRITE "${src}/tree.cpp" "#include \"treeFS.hpp\"\nconst void* tree = &treeFS;\n")
  file(WRITE "${src}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(embed_names LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
include(\"${SOURCE_DIR}/cmake/VimbraPluginEmbed.cmake\")
add_library(tree STATIC tree.cpp)
target_include_directories(tree PRIVATE \"${SOURCE_DIR}\")
vimbra_plugin_embed_directory(TARGET tree DIR web NAME treeFS)
")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${src}" -B "${build}" -G "${GENERATOR}"
            "-DCMAKE_CXX_COMPILER=${CXX}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # CMake wraps long messages at spaces, indenting the rest.
  string(REGEX REPLACE "\n +" " " output "${output}")
  set(rc "${result}" PARENT_SCOPE)
  set(out "${output}" PARENT_SCOPE)
  set(build "${build}" PARENT_SCOPE)
endfunction()

# Refused: the file, the name as the error shows it below web/ (a line break
# as "\n" or "\r"), and the reason.
set(refused
  "semi{S}colon.txt|semi{S}colon.txt|a \"{S}\" in a name"
  "two{S}cuts{S}here|two{S}cuts{S}here|a \"{S}\" in a name"
  "ends{S}|ends{S}|a \"{S}\" in a name"
  "dir{S}x/inner.txt|dir{S}x|a \"{S}\" in a name"
  "back{B}slash.txt|back{B}slash.txt|a \"{B}\" in a name"
  "deep/a{B}b|deep/a{B}b|a \"{B}\" in a name"
  "q{Q}uote.txt|q{Q}uote.txt|a double quote in a name"
  "a{P}b|a{P}b|a \"{P}\" in a name"
  "{P}pipe|{P}pipe|a \"{P}\" in a name"
  "new{N}line|new{B}nline|a line break in a name"
  "carriage{R}return|carriage{B}rreturn|a line break in a name")
set(i 0)
foreach(row IN LISTS refused)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 file)
  list(GET fields 1 shown)
  list(GET fields 2 reason)
  decode(shown "${shown}")
  decode(reason "${reason}")
  configure(refused${i} "ok.txt" "${file}")
  set(want "vimbra_plugin_embed_directory: cannot embed '${WORK_DIR}/refused${i}/web/${shown}': ${reason} (rename the file)")
  if(rc EQUAL 0)
    fail("${file}: configured, want the error: ${want}")
  else()
    string(FIND "${out}" "${want}" at)
    if(at EQUAL -1)
      fail("${file}: want\n  ${want}\ngot\n${out}")
    endif()
  endif()
  math(EXPR i "${i} + 1")
endforeach()

# Accepted: every other byte CMake and the build tools might treat specially.
configure(accepted "a b.txt" "$x.txt" "#h.txt" "q'.txt" "%41" "&amp" "(p)" "é.txt" "[x]"
  "{y}" "~t" "+p=l,s@" "sub dir/f.txt" "*star" "?q" "<a>" "`tick`" "!bang"
  "tab{T}here" " lead" "trail " "c:d" "..dots" ".hidden")
if(NOT rc EQUAL 0)
  fail("accepted names did not configure:\n${out}")
else()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("accepted names did not build:\n${out}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "no work to do" at)
  if(NOT rc EQUAL 0 OR at EQUAL -1)
    fail("a second build of accepted names did something:\n${out}")
  endif()
endif()
