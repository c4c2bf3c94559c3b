# Helpers of the command-line tools' checks, for scripts run with cmake -P
# that are given WINE_RUN.

# run_tool(RC OUT ERR EXE ARGS...): EXE under Wine; its carriage returns are
# dropped from OUT.
function(run_tool rc_var out_var err_var exe)
  execute_process(COMMAND ${WINE_RUN} ${exe} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" out "${out}")
  set(${rc_var} "${rc}" PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
endfunction()

# expect_in(TEXT WHAT WANT...): each WANT stands somewhere in TEXT.
function(expect_in text what)
  foreach(want IN LISTS ARGN)
    string(FIND "${text}" "${want}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${what}: '${want}' missing from:\n${text}")
    endif()
  endforeach()
endfunction()

# split_case(CASE NAME_VAR REST_VAR): a table row "name|rest", split at its
# first bar.
function(split_case row name_var rest_var)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} name)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${row}" ${bar} -1 rest)
  set(${name_var} "${name}" PARENT_SCOPE)
  set(${rest_var} "${rest}" PARENT_SCOPE)
endfunction()

# split_row(ROW RC_VAR ARGS_VAR WANTS_VAR): a table row "rc|arg|...!want|...":
# the expected exit code, the arguments, and the lines that must appear.
function(split_row row rc_var args_var wants_var)
  string(FIND "${row}" "!" bang)
  string(SUBSTRING "${row}" 0 ${bang} head)
  math(EXPR bang "${bang} + 1")
  string(SUBSTRING "${row}" ${bang} -1 tail)
  string(REPLACE "|" ";" args "${head}")
  list(POP_FRONT args rc)
  string(REPLACE "|" ";" wants "${tail}")
  set(${rc_var} "${rc}" PARENT_SCOPE)
  set(${args_var} "${args}" PARENT_SCOPE)
  set(${wants_var} "${wants}" PARENT_SCOPE)
endfunction()

# expect_output(TEXT WHAT LINES...): TEXT is exactly LINES, one per line;
# "<text>" in a line stands for a system's description (a word and what
# follows), "<hex>" for a hexadecimal number, "<date>" for a time in UTC
# ("2023-11-14 22:13:20 UTC").
function(expect_output text what)
  set(want "")
  foreach(line IN LISTS ARGN)
    string(REGEX REPLACE "([][\\\\.*+?()^$|])" "\\\\\\1" line "${line}")
    string(REPLACE "<text>" "[A-Za-z][^\n]*" line "${line}")
    string(REPLACE "<hex>" "[0-9A-Fa-f]+" line "${line}")
    string(REPLACE "<date>" "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] UTC" line "${line}")
    string(APPEND want "${line}\n")
  endforeach()
  if(NOT text MATCHES "^${want}$")
    string(REPLACE ";" "\n  " lines "${ARGN}")
    message(FATAL_ERROR "${what}: want exactly\n  ${lines}\ngot:\n${text}")
  endif()
endfunction()
