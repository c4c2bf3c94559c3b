# cmake -DWINE_RUN=... -DKTVERIFY=... -DCASE=help|bad_args|verdicts -DSIGNED=dir -DPUBLISHER=name
#       -DKILLDATE=seconds -P check_ktverify.cmake

include(${CMAKE_CURRENT_LIST_DIR}/../support/tool_check.cmake)

macro(run_ktverify rc out err)
  run_tool(${rc} ${out} ${err} ${KTVERIFY} ${ARGN})
endmacro()

# Windows paths of the fixtures (Wine's drive Z: is /).
string(REPLACE "/" "\\" WIN_SIGNED "Z:${SIGNED}")

if(CASE STREQUAL "help")
  run_ktverify(rc out err --help)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "--help: exit ${rc}, want 0\n${err}")
  endif()
  expect_in("${out}" "--help" "Usage: ktverify" "PATH SIGNER" "--killdate UNIX" "--load" "--symbol NAME"
            "accepted by catalog" "publisher name \"${PUBLISHER}\" and the kill date ${KILLDATE}.")

elseif(CASE STREQUAL "bad_args")
  set(P "${WIN_SIGNED}\\maker_at.dll")
  # name|arguments separated by blanks
  set(cases
    "no operands|"
    "one operand|${P}"
    "three operands|${P} a b"
    "unknown option|--bogus ${P} a"
    "non-number kill date|--killdate 12x ${P} a"
    "kill date over 64 bits|--killdate 18446744073709551616 ${P} a"
    "missing value|${P} a --killdate"
    "kill date with load|--load --killdate 5 ${P} a"
    "symbol without load|--symbol f ${P} a")
  foreach(c IN LISTS cases)
    split_case("${c}" name args)
    separate_arguments(parts WINDOWS_COMMAND "${args}")
    run_ktverify(rc out err ${parts})
    if(NOT rc EQUAL 2)
      message(FATAL_ERROR "${name}: exit ${rc}, want 2\n${out}${err}")
    endif()
    expect_in("${err}" "${name}" "Try 'ktverify --help'.")
    if(NOT out STREQUAL "")
      message(FATAL_ERROR "${name}: nothing should be checked, got:\n${out}")
    endif()
  endforeach()

elseif(CASE STREQUAL "verdicts")
  math(EXPR LATER "${KILLDATE} + 2")
  set(AT "${WIN_SIGNED}\\maker_at.dll")
  set(BEFORE "${WIN_SIGNED}\\maker_before.dll")
  # Each: expected exit, the arguments, "!", then lines that must appear,
  # all split by "|".
  set(cases
    "0|${AT}|${PUBLISHER}!trace: file signature verified by file.|accepted by file"
    "1|--killdate|${LATER}|${AT}|${PUBLISHER}!refused: timestamp expired for file: (${AT})."
    "0|--killdate|${LATER}|${WIN_SIGNED}\\stranger.dll|tpelora stranger!accepted by file"
    "1|${WIN_SIGNED}\\unsigned.dll|${PUBLISHER}!debug: unable to verify trust for|refused: unable to verify file signature: (${WIN_SIGNED}\\unsigned.dll)"
    "1|${WIN_SIGNED}\\case.dll|${PUBLISHER}!debug: signer comparison failed|refused: unable to verify file signature"
    "0|--load|${AT}|${PUBLISHER}|--symbol|kt_fixture_answer!trace: library (${AT}) loaded|loaded|symbol kt_fixture_answer: 0"
    "1|--load|${AT}|${PUBLISHER}|--symbol|kt_fixture_answer|--symbol|kt_nothing!symbol kt_fixture_answer: 0|symbol kt_nothing: not found|warn: unable to get symbol kt_nothing: 127"
    "1|--load|${BEFORE}|${PUBLISHER}!refused: timestamp expired for file: (${BEFORE}).|error: file signature invalid, not loading library (${BEFORE})."
    "1|--load|maker_at.dll|${PUBLISHER}!refused: path not absolute, file signature not checked (maker_at.dll)"
    "1|--load|${WIN_SIGNED}\\initfail_at.dll|${PUBLISHER}!refused: unable to load (${WIN_SIGNED}\\initfail_at.dll): 1114")
  foreach(c IN LISTS cases)
    split_row("${c}" want_rc args wants)
    run_ktverify(rc out err ${args})
    if(NOT rc EQUAL want_rc)
      message(FATAL_ERROR "ktverify ${args}: exit ${rc}, want ${want_rc}\n${out}${err}")
    endif()
    expect_in("${out}" "ktverify ${args}" ${wants})
    string(FIND "${out}" "Logging system shutdown" at)
    if(at GREATER_EQUAL 0)
      message(FATAL_ERROR "ktverify ${args}: the logger's own shutdown line is not the check's:\n${out}")
    endif()
  endforeach()
endif()
