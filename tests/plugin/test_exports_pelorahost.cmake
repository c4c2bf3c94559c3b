cmake_minimum_required(VERSION 3.20)
# The command-line host against the built DLL, on a service that does not
# exist: exit status and output of each kind of outcome.
#   cmake -DWINE_RUN=... -DHOST=... -P test_exports_pelorahost.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../support/tool_check.cmake)

function(run expect_rc expect_out)
  run_tool(rc out err ${HOST} ${ARGN})
  string(REPLACE "\r" "" err "${err}")
  if(NOT rc EQUAL expect_rc)
    message(FATAL_ERROR "pelorahost ${ARGN}: exit ${rc}, expected ${expect_rc}\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${expect_out}")
    message(FATAL_ERROR "pelorahost ${ARGN}: output does not match '${expect_out}':\n${out}${err}")
  endif()
endfunction()

run(0 "^com\\.corvex\\.tidelink\\.service\\.peloraposture version 1\n$" interfaces)
run(0 "usage: pelorahost" --help)
run(0 "register-eventsource" --help)
run(0 "secure-config-folder" --help)

# Usage errors: exit 2, nothing on stdout, and on stderr exactly one line
# that names the bad argument and points to --help (not the whole help).
# Each: the arguments, "!", the line; split by "|".
set(usage_cases
  "!no command"
  "bogus!unknown command 'bogus'"
  "--bogus|status!unknown option '--bogus'"
  "-x!unknown option '-x'"
  "wait!wait needs a time in milliseconds (0 to 4294967295)"
  "wait|12x!wait takes milliseconds from 0 to 4294967295, not '12x'"
  "wait|4294967296!wait takes milliseconds from 0 to 4294967295, not '4294967296'"
  "--service!--service needs a value"
  "--dll!--dll needs a value"
  "register-eventsource|unregister-eventsource!one command only, not also 'unregister-eventsource'"
  "secure-config-folder|status!one command only, not also 'status'")
foreach(c IN LISTS usage_cases)
  string(FIND "${c}" "!" bang)
  string(SUBSTRING "${c}" 0 ${bang} args)
  math(EXPR bang "${bang} + 1")
  string(SUBSTRING "${c}" ${bang} -1 line)
  string(REPLACE "|" ";" args "${args}")
  run_tool(rc out err ${HOST} ${args})
  string(REPLACE "\r" "" err "${err}")
  if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err STREQUAL "pelorahost: ${line}; see --help\n")
    message(FATAL_ERROR "pelorahost ${args}: exit ${rc}, want 2 and the one line\n"
                        "  pelorahost: ${line}; see --help\ngot stdout:\n${out}\nstderr:\n${err}")
  endif()
endforeach()
# An empty value is no path and no name (a list cannot carry it, so by hand).
foreach(option --dll --service)
  execute_process(COMMAND ${WINE_RUN} ${HOST} ${option} "" status
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" err "${err}")
  if(NOT rc EQUAL 2 OR NOT err MATCHES "^pelorahost: ${option} needs a (path|name), not \"\"; see --help\n$")
    message(FATAL_ERROR "pelorahost ${option} \"\": exit ${rc}, want a usage error\n${out}${err}")
  endif()
endforeach()

# Operating-system errors come with the system's text, and a path in any
# script is shown whole (UTF-8 on a pipe).
set(missing "Z:\\tpelora-no-such-dir\\插件 ✓\\tpeloractrl.dll")
run(1 "^pelorahost: cannot load Z:\\\\tpelora-no-such-dir\\\\插件 ✓\\\\tpeloractrl\\.dll: [A-Za-z][^\n]* \\(error 126\\)\n$"
    --dll ${missing} interfaces)
run(1 "^pelorahost: cannot load Z:\\\\tpelora-no-such-dir\\\\插件 ✓\\\\tpeloractrl\\.dll: [A-Za-z][^\n]* \\(error [23]\\)\n$"
    --dll ${missing} register-eventsource)
run(1 "has no message table for the plug-in's events" --dll ${HOST} register-eventsource)
run(1 "IsServiceRunning: -1, not running" --service tpelora-no-such-service status)
run(1 "StartService: -1, failed" --service tpelora-no-such-service start)
run(1 "StopService: -1, failed" --service tpelora-no-such-service stop)
run(0 "WaitForServiceStop\\(0\\): 0, stopped" --service tpelora-no-such-service wait 0)

# A system text with an insert gets it filled from the call's own argument:
# a file that is no PE image ("Bad EXE format for %1" under Wine, "%1 is not
# a valid Win32 application" on Windows) names that file, twice in all.
string(REPLACE "/" "\\" not_pe "Z:${CMAKE_CURRENT_LIST_FILE}")
run_tool(rc out err ${HOST} --dll ${not_pe} interfaces)
string(REPLACE "\r" "" err "${err}")
string(REPLACE "\\" "/" err_slashes "${err}")
string(REPLACE "\\" "/" not_pe_slashes "${not_pe}")
string(REGEX MATCHALL "${not_pe_slashes}" named "${err_slashes}")
list(LENGTH named named)
if(NOT rc EQUAL 1 OR err MATCHES "%[0-9]" OR NOT named EQUAL 2 OR NOT err MATCHES "\\(error 193\\)\n$")
  message(FATAL_ERROR "pelorahost --dll NOT-PE: exit ${rc}, want 1 and the system text with the path filled in:\n${out}${err}")
endif()
