cmake_minimum_required(VERSION 3.20)
# The command-line host against the built DLL, on a service that does not
# exist: exit status and output of each kind of outcome.
#   cmake -DWINE_RUN=... -DHOST=... -P test_exports_pelorahost.cmake
function(run expect_rc expect_out)
  execute_process(COMMAND ${WINE_RUN} ${HOST} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expect_rc)
    message(FATAL_ERROR "pelorahost ${ARGN}: exit ${rc}, expected ${expect_rc}\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${expect_out}")
    message(FATAL_ERROR "pelorahost ${ARGN}: output does not match '${expect_out}':\n${out}${err}")
  endif()
endfunction()

run(0 "^com\\.corvex\\.tidelink\\.service\\.peloraposture version 1\r?\n$" interfaces)
run(0 "usage: pelorahost" --help)
run(2 "no command")
run(2 "unknown command" bogus)
run(2 "wait needs a time" wait)
run(2 "wait needs a time" wait 12x)
run(2 "lacks its value" --service)
run(1 "cannot load" --dll Z:\\tpelora-no-such-dir\\tpeloractrl.dll interfaces)
# Registration refuses a file that would render nothing, before the registry.
run(0 "register-eventsource" --help)
run(1 "cannot load" --dll Z:\\tpelora-no-such-dir\\tpeloractrl.dll register-eventsource)
run(1 "has no message table for the plug-in's events" --dll ${HOST} register-eventsource)
run(2 "more than one command" register-eventsource unregister-eventsource)
run(1 "IsServiceRunning: -1, not running" --service tpelora-no-such-service status)
run(1 "StartService: -1, failed" --service tpelora-no-such-service start)
run(1 "StopService: -1, failed" --service tpelora-no-such-service stop)
run(1 "WaitForServiceStop\\(0\\): -12, timed out" --service tpelora-no-such-service wait 0)
