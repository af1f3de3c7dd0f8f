# vimbra_plugin_add_conformance_test(<target> [NAME <test>] [TIMEOUT <seconds>] [CHOOSE_PORT])
#
# Registers a CTest test (default name <target>.conformance) that runs the
# plugin executable <target> the way the host does and fails unless it speaks
# the protocol: -introspect prints one JSON object with every key of its kind,
# exits 0 and writes nothing on standard error; -configure with port 0 logs a
# banner ending in "listening on 127.0.0.1:<port>" and <ui_path>/ returns the
# page with the X-Vimbra-Csrf token in it; <ui_path>/term returns 200 and the
# plugin exits with status 0. TIMEOUT bounds each wait (default 10 s);
# CHOOSE_PORT hands the plugin a free port instead of 0, for plugins that log
# their banner before they bind. Needs enable_testing() (or include(CTest)).
function(vimbra_plugin_add_conformance_test target)
  cmake_parse_arguments(ARG "CHOOSE_PORT" "NAME;TIMEOUT" "" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vimbra_plugin_add_conformance_test: unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "vimbra_plugin_add_conformance_test: ${target} is not a target")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "vimbra_plugin_add_conformance_test: ${target} is no executable")
  endif()
  if(NOT TARGET vimbra_plugin::check)
    message(FATAL_ERROR "vimbra_plugin_add_conformance_test: the checker vimbra_plugin::check is missing")
  endif()
  if(NOT ARG_NAME)
    set(ARG_NAME ${target}.conformance)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 10)
  endif()
  set(options --timeout ${ARG_TIMEOUT})
  if(ARG_CHOOSE_PORT)
    list(APPEND options --choose-port)
  endif()
  add_test(NAME ${ARG_NAME}
    COMMAND $<TARGET_FILE:vimbra_plugin::check> ${options} $<TARGET_FILE:${target}>)
  # Three waits at most, each bounded, and a margin.
  math(EXPR limit "${ARG_TIMEOUT} * 4 + 10")
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${limit} LABELS vimbra_plugin_conformance)
endfunction()
