# Profile-guided optimisation of vimbra-waf and the SDK's libraries (GCC).
#
# With VIMBRA_PGO on, the build first builds an instrumented vimbra-waf of the
# same sources in <build>/pgo/instrumented (an external project configured
# with VIMBRA_PGO_INSTRUMENT), runs vimbra-waf-train against it on loopback,
# and compiles vimbra-waf and the libraries it links with the profile that
# run wrote to <build>/pgo/profile. GCC then keeps the request path's code
# together and straight and moves what the run never reached out of its way.
# Any change that relinks the instrumented vimbra-waf trains again and
# recompiles every profiled object, so a profile never outlives its code;
# the same sources give the same profile but for the few counts that follow
# the clock (tools/train/train.cpp). Code the run did not reach is optimised
# as without a profile (-fprofile-partial-training): the SDK's libraries
# serve plugins whose paths are not vimbra-waf's, and their objects that
# vimbra-waf does not link have no profile at all (-Wno-missing-profile).
#
# Include before the targets are defined; call vimbra_profile_guided() with
# the targets to optimise once they are.

set(vimbraProfileDir ${CMAKE_BINARY_DIR}/pgo/profile)

if(VIMBRA_PGO_INSTRUMENT)
  # This is the instrumented build. Profile files are named after each
  # object's path below the build directory, so that the outer build's
  # objects find theirs.
  set(flags -fprofile-generate=${VIMBRA_PGO_INSTRUMENT}
    -fprofile-prefix-path=${CMAKE_BINARY_DIR} -fprofile-update=single)
  add_compile_options(${flags})
  add_link_options(${flags})
elseif(VIMBRA_PGO)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "VIMBRA_PGO needs GCC (its profile files and -fprofile-partial-training)")
  endif()
  include(ExternalProject)
  set(instrumentedDir ${CMAKE_BINARY_DIR}/pgo/instrumented)
  ExternalProject_Add(vimbra_pgo_instrumented
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${instrumentedDir}
    PREFIX ${CMAKE_BINARY_DIR}/pgo
    CMAKE_CACHE_ARGS
      -DCMAKE_BUILD_TYPE:STRING=${CMAKE_BUILD_TYPE}
      -DCMAKE_CXX_COMPILER:FILEPATH=${CMAKE_CXX_COMPILER}
      -DCMAKE_CXX_FLAGS:STRING=${CMAKE_CXX_FLAGS}
      -DCMAKE_EXE_LINKER_FLAGS:STRING=${CMAKE_EXE_LINKER_FLAGS}
      -DCMAKE_PREFIX_PATH:STRING=${CMAKE_PREFIX_PATH}
      -DVIMBRA_STATIC_EXE:BOOL=${VIMBRA_STATIC_EXE}
      -DVIMBRA_BUILD_TESTS:BOOL=OFF
      -DVIMBRA_PGO_INSTRUMENT:PATH=${vimbraProfileDir}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${instrumentedDir} --target vimbra-waf
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${instrumentedDir}/vimbra-waf
    INSTALL_COMMAND ""
    TEST_COMMAND "")
  # A run adds to the counts already on disk, so each starts from none. The
  # profile of main.cpp must be where this build's main.cpp.o looks for it.
  set(vimbraProfileStamp ${CMAKE_BINARY_DIR}/pgo/trained.stamp)
  add_custom_command(OUTPUT ${vimbraProfileStamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${vimbraProfileDir}
    COMMAND $<TARGET_FILE:vimbra-waf-train>
      --expect "${vimbraProfileDir}/CMakeFiles#vimbra-waf.dir#main.cpp.gcda"
      ${instrumentedDir}/vimbra-waf
    COMMAND ${CMAKE_COMMAND} -E touch ${vimbraProfileStamp}
    DEPENDS ${instrumentedDir}/vimbra-waf vimbra-waf-train
    COMMENT "Training the instrumented vimbra-waf for its profile"
    VERBATIM)
  add_custom_target(vimbra_pgo_profile DEPENDS ${vimbraProfileStamp})
  add_dependencies(vimbra_pgo_profile vimbra_pgo_instrumented)
endif()

# vimbra_profile_guided(<target>...): compiles each target with the profile,
# after the training run and again after each new one; in the instrumented
# build, has each executable among them write its profile as it exits.
# Does nothing unless VIMBRA_PGO is on.
function(vimbra_profile_guided)
  if(VIMBRA_PGO_INSTRUMENT)
    foreach(target IN LISTS ARGN)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/train/exit_hook.cpp)
        target_link_options(${target} PRIVATE -Wl,--wrap=_Exit)
      endif()
    endforeach()
    return()
  endif()
  if(NOT VIMBRA_PGO)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -fprofile-use=${vimbraProfileDir}
      -fprofile-prefix-path=${CMAKE_BINARY_DIR} -fprofile-partial-training -Wno-missing-profile)
    add_dependencies(${target} vimbra_pgo_profile)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set_property(SOURCE ${sources} DIRECTORY ${dir}
      APPEND PROPERTY OBJECT_DEPENDS ${vimbraProfileStamp})
  endforeach()
endfunction()
