# cmake -DWINE_RUN=... -DKTLOG=... -DCASE=help|bad_args|writes -DWORK=dir -P check_ktlog.cmake

include(${CMAKE_CURRENT_LIST_DIR}/../support/tool_check.cmake)

macro(run_ktlog rc out err)
  run_tool(${rc} ${out} ${err} ${KTLOG} ${ARGN})
endmacro()

# Lines of a file written in text mode (split at CRLF; a bare LF is a fault).
function(read_crlf_lines path out_var)
  file(READ ${path} raw HEX)
  string(REGEX REPLACE "0d0a" "@" marked "${raw}")
  string(REGEX MATCH "0a" bare "${marked}")
  if(bare)
    message(FATAL_ERROR "${path}: a line feed without a carriage return")
  endif()
  file(STRINGS ${path} lines)
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

# Unix path of WORK as the Windows program sees it (Wine's drive Z: is /).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(WIN_WORK "Z:${WORK}")

if(CASE STREQUAL "help")
  run_ktlog(rc out err --help)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "--help: exit ${rc}, want 0\n${err}")
  endif()
  expect_in("${out}" "--help" "Usage: ktlog" "--file PATH" "--mask LIST" "--eventlog-mask LIST" "--max-size BYTES"
            "--count N" "--app NAME" "--level NAME" "-v, --verbose" "off, error, warn, info, debug")

elseif(CASE STREQUAL "bad_args")
  # name|arguments separated by blanks
  set(cases
    "unknown option|--bogus m"
    "bad mask name|--mask info,loud m"
    "empty mask entry|--mask info, m"
    "non-number count|--count 3x m"
    "zero count|--count 0 m"
    "negative size|--max-size -5 m"
    "size over 32 bits|--max-size 4294967296 m"
    "bad level|--level all m"
    "missing value|--file"
    "missing MESSAGE|--count 2"
    "two messages|one two"
    "relative --file|--file logs/a.log m"
    "--file on the current drive|--file \\\\a.log m")
  foreach(c IN LISTS cases)
    split_case("${c}" name args)
    separate_arguments(parts UNIX_COMMAND "${args}")
    if(name STREQUAL "missing value")
      run_ktlog(rc out err ${parts})
    else()
      run_ktlog(rc out err ${parts} --file ${WIN_WORK}/bad.log)
    endif()
    if(NOT rc EQUAL 2)
      message(FATAL_ERROR "${name}: exit ${rc}, want 2\n${out}${err}")
    endif()
    if(NOT err MATCHES "ktlog: ")
      message(FATAL_ERROR "${name}: no usage error on stderr:\n${err}")
    endif()
    if(name MATCHES "--file" AND NOT err MATCHES "ktlog: --file needs a full path \\(such as C:\\\\Logs\\\\app\\.log\\), not '[^']+'\r?\n")
      message(FATAL_ERROR "${name}: not the message refusing a relative path:\n${err}")
    endif()
    if(EXISTS ${WORK}/bad.log)
      message(FATAL_ERROR "${name}: a log file was written")
    endif()
  endforeach()

elseif(CASE STREQUAL "writes")
  set(ts "\\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9] [0-9][0-9][0-9][0-9]\\]")
  set(head "Function: main Thread Id: 0x[0-9A-F]+ File: ktlog Line: [0-9]+ Level: ")

  # N records of MESSAGE, then the logger's own shutdown record.
  run_ktlog(rc out err --file ${WIN_WORK}/run.log --mask info,debug --count 7 --app toolapp --level debug
            "hello from ktlog")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "run: exit ${rc}\n${out}${err}")
  endif()
  read_crlf_lines(${WORK}/run.log lines)
  list(LENGTH lines n)
  if(NOT n EQUAL 8)
    message(FATAL_ERROR "run.log has ${n} lines, want 7 records and the shutdown line:\n${lines}")
  endif()
  foreach(i RANGE 0 6)
    list(GET lines ${i} l)
    if(NOT l MATCHES "^${ts}\\[toolapp\\]${head}debug :hello from ktlog$")
      message(FATAL_ERROR "line ${i}: ${l}")
    endif()
  endforeach()
  list(GET lines 7 l)
  if(NOT l MATCHES "^${ts}\\[toolapp\\]Function: kt_log_free .* Line: 436 Level: info :Logging system shutdown$")
    message(FATAL_ERROR "last line: ${l}")
  endif()

  # A level outside the mask writes no record; the file still opens.
  run_ktlog(rc out err --file=${WIN_WORK}/masked.log --mask=error --level=info --count=3 "not written")
  file(READ ${WORK}/masked.log masked)
  if(NOT rc EQUAL 0 OR NOT masked STREQUAL "")
    message(FATAL_ERROR "masked run: exit ${rc}, file '${masked}'")
  endif()

  # A small maximum: the records rotate through the numbered files.
  run_ktlog(rc out err --file ${WIN_WORK}/rot.log --mask error --max-size 100 --count 3 --level error "rotating")
  foreach(f rot.log rot.log.1 rot.log.2 rot.log.3)
    if(NOT EXISTS ${WORK}/${f})
      message(FATAL_ERROR "rotation: ${f} missing (exit ${rc})")
    endif()
  endforeach()
  file(READ ${WORK}/rot.log current)
  if(EXISTS ${WORK}/rot.log.4 OR NOT current STREQUAL "")
    message(FATAL_ERROR "rotation: want one record per old file and an empty current file")
  endif()

  # A file that cannot be opened: reported on stderr once, exit 1.
  run_ktlog(rc out err --file ${WIN_WORK}/no/such/dir.log "lost")
  string(REGEX MATCHALL "Could not open the log file" said "${err}")
  list(LENGTH said said)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "ktlog: error: Could not open the log file: " OR NOT said EQUAL 1)
    message(FATAL_ERROR "unopenable file: exit ${rc}, want 1 and the one line\n${err}")
  endif()
elseif(CASE STREQUAL "paths")
  # A name the ANSI code page holds reaches the library: the file gets it.
  set(latin "Protokoll für Prüfung é")
  run_ktlog(rc out err --file "${WIN_WORK}/${latin}.log" --mask info "grüße")
  if(NOT rc EQUAL 0 OR NOT EXISTS "${WORK}/${latin}.log")
    message(FATAL_ERROR "latin path: exit ${rc}, or no '${latin}.log' in ${WORK}\n${err}")
  endif()
  # Written in the ANSI code page: "grüße" in 1252 is not UTF-8, so compare bytes.
  file(READ "${WORK}/${latin}.log" raw HEX)
  if(NOT raw MATCHES "3a6772fcdf650d0a")
    message(FATAL_ERROR "the message is not in the file as the code page writes it: ${raw}")
  endif()

  # One the code page cannot hold: refused in one line that shows it whole,
  # before anything is written. Each: what, then the arguments; split by "|".
  set(cjk "日志 检查")
  set(cases
    "path|--file|${WIN_WORK}/${cjk}.log|m"
    "message|--file|${WIN_WORK}/m.log|${cjk}"
    "application name|--file|${WIN_WORK}/m.log|--app|${cjk}|m")
  foreach(c IN LISTS cases)
    string(REPLACE "|" ";" args "${c}")
    list(POP_FRONT args what)
    run_tool(rc out err ${KTLOG} ${args})
    string(REPLACE "\r" "" err "${err}")
    string(REGEX REPLACE "code page \\([0-9]+\\)" "code page (N)" err "${err}")
    if(what MATCHES "^path$")
      set(value "${WIN_WORK}/${cjk}.log")
    else()
      set(value "${cjk}")
    endif()
    if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err STREQUAL
       "ktlog: the ${what} \"${value}\" has characters that the ANSI code page (N) cannot express, and the support library takes ${what}s only in that code page\n")
      message(FATAL_ERROR "${what} beyond the code page: exit ${rc}, want 2 and one line naming it\n${out}${err}")
    endif()
    file(GLOB written "${WORK}/*")
    list(LENGTH written n)
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "${what} beyond the code page: a file was written: ${written}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()
file(REMOVE_RECURSE ${WORK})
