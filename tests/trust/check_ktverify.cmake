# cmake -DWINE_RUN=... -DKTVERIFY=... -DCASE=help|bad_args|verdicts|paths|trusted_root -DSIGNED=dir -DPUBLISHER=name
#       -DKILLDATE=seconds -DWORK=dir [-DKTTRUST=kttrust.exe] -P check_ktverify.cmake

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
  expect_in("${out}" "--help" "Usage: ktverify" "PATH SIGNER" "--killdate UNIX" "--load" "--symbol NAME" "-v, --verbose"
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
  set(KILL "2023-11-14 22:13:20 UTC")
  if(NOT KILLDATE EQUAL 1700000000)
    message(FATAL_ERROR "the kill dates below are written for 1700000000, not ${KILLDATE}")
  endif()
  set(NO_STAMP "refused: the file has no time stamp that verifies, and the publisher's files need one no older than the kill date (${KILL})")
  # Without -v the verdict is all there is. Each: expected exit, the
  # arguments, "!", then the whole output, line by line; all split by "|".
  set(cases
    "0|${AT}|${PUBLISHER}!accepted by file"
    "1|--killdate|${LATER}|${AT}|${PUBLISHER}!refused: the file's time stamp is older than the kill date (2023-11-14 22:13:22 UTC)"
    "0|--killdate|${LATER}|${WIN_SIGNED}\\stranger.dll|tpelora stranger!accepted by file"
    "1|${WIN_SIGNED}\\unsigned.dll|${PUBLISHER}!refused: the file's signature does not verify: <text> (0x800B0100)"
    "1|${WIN_SIGNED}\\altered.dll|${PUBLISHER}!refused: the file's signature does not verify: <text> (0x80096010)"
    "1|${WIN_SIGNED}\\nothere.dll|${PUBLISHER}!refused: the file's signature does not verify: <text> (error 2)"
    "1|${WIN_SIGNED}\\stranger.dll|${PUBLISHER}!refused: the file is signed by \"tpelora stranger\", not by \"${PUBLISHER}\""
    "1|${WIN_SIGNED}\\case.dll|${PUBLISHER}!refused: the file is signed by \"tPELORA tEST pUBLISHER\", not by \"${PUBLISHER}\""
    "1|${WIN_SIGNED}\\lookalike.dll|${PUBLISHER}!refused: the file is signed by \"Ｔpelora Test Publisher\", not by \"${PUBLISHER}\""
    "1|${WIN_SIGNED}\\stranger.dll|Microsoft Corporation!refused: the file is signed by \"tpelora stranger\", not by \"Microsoft Corporation\""
    "1|${WIN_SIGNED}\\noname.dll|${PUBLISHER}!refused: the file's signer certificate has no name"
    "1|${WIN_SIGNED}\\maker_nostamp.dll|${PUBLISHER}!${NO_STAMP}"
    "1|${WIN_SIGNED}\\maker_retimed.dll|${PUBLISHER}!${NO_STAMP}"
    "1|${WIN_SIGNED}\\transplanted.dll|${PUBLISHER}!refused: the file's signature was made over other contents than the file's (a signature moved from another file)"
    "1|${WIN_SIGNED}\\nul_name.dll|${PUBLISHER}!refused: the file's signer name has an embedded NUL character: it only begins with the text shown"
    "1|${WIN_SIGNED}\\two_names.dll|${PUBLISHER}!refused: the file's signer certificate has not exactly one common name"
    "1|${WIN_SIGNED}\\server_only_ca.dll|${PUBLISHER}!refused: the signer's certificate or one of its issuers is not valid for code signing (0x00000010)"
    "1|${WIN_SIGNED}\\stamp_future.dll|${PUBLISHER}!${NO_STAMP}"
    "0|--load|${WIN_SIGNED}\\token_after.dll|${PUBLISHER}!loaded"
    "1|${WIN_SIGNED}\\token_before.dll|${PUBLISHER}!refused: the file's time stamp is older than the kill date (${KILL})"
    "1|${WIN_SIGNED}\\token_forged_first.dll|${PUBLISHER}!${NO_STAMP}"
    "0|--load|${AT}|${PUBLISHER}|--symbol|kt_fixture_answer!loaded|symbol kt_fixture_answer: <hex>"
    "1|--load|${AT}|${PUBLISHER}|--symbol|kt_fixture_answer|--symbol|kt_nothing!loaded|symbol kt_fixture_answer: <hex>|symbol kt_nothing: not found"
    "1|--load|${BEFORE}|${PUBLISHER}!refused: the file's time stamp is older than the kill date (${KILL})"
    "1|--load|${WIN_SIGNED}\\stranger.dll|${PUBLISHER}!refused: the file is signed by \"tpelora stranger\", not by \"${PUBLISHER}\""
    "1|--load|maker_at.dll|${PUBLISHER}!refused: path not absolute, file signature not checked (maker_at.dll)"
    "1|--load|${WIN_SIGNED}\\nothere.dll|${PUBLISHER}!refused: unable to open (${WIN_SIGNED}\\nothere.dll) for verification: <text> (error 2)"
    "1|--load|${WIN_SIGNED}\\initfail_at.dll|${PUBLISHER}!refused: unable to load (${WIN_SIGNED}\\initfail_at.dll): <text> (error 1114)"
    "1|--load|${WIN_SIGNED}\\transplanted.dll|${PUBLISHER}!refused: the file's signature was made over other contents than the file's (a signature moved from another file)"
    "1|--load|${WIN_SIGNED}\\noext\\corvexlib|${PUBLISHER}!refused: file name without extension, to which the loader would append \".dll\": not loading library (${WIN_SIGNED}\\noext\\corvexlib)"
    "1|--load|${WIN_SIGNED}\\linked\\maker_at.dll|${PUBLISHER}!refused: path component (${WIN_SIGNED}\\linked) is a reparse point or not a folder, not loading library (${WIN_SIGNED}\\linked\\maker_at.dll)")
  foreach(c IN LISTS cases)
    split_row("${c}" want_rc args wants)
    run_ktverify(rc out err ${args})
    if(NOT rc EQUAL want_rc OR NOT err STREQUAL "")
      message(FATAL_ERROR "ktverify ${args}: exit ${rc}, want ${want_rc}\n${out}${err}")
    endif()
    expect_output("${out}" "ktverify ${args}" ${wants})
  endforeach()

  # With -v every record of the check comes first, the verdict last.
  set(cases
    "0|-v|${AT}|${PUBLISHER}!trace: file signature verified by file.|\naccepted by file\n"
    "1|-v|${WIN_SIGNED}\\stranger.dll|${PUBLISHER}!debug: signer comparison failed|\nrefused: the file is signed by \"tpelora stranger\""
    "1|--verbose|${WIN_SIGNED}\\unsigned.dll|${PUBLISHER}!debug: unable to verify trust for [${WIN_SIGNED}\\unsigned.dll]: 2148204800|\nrefused: the file's signature does not verify"
    "0|-v|${WIN_SIGNED}\\token_after.dll|${PUBLISHER}!debug: time stamp used: RFC 3161 token (${WIN_SIGNED}\\token_after.dll)|\naccepted by file\n"
    "0|--load|-v|${AT}|${PUBLISHER}|--symbol|kt_fixture_answer!trace: library (${AT}) loaded|\nloaded\nsymbol kt_fixture_answer: "
    "1|--load|${AT}|${PUBLISHER}|--symbol|kt_nothing|-v!warn: unable to get symbol kt_nothing: 127|\nsymbol kt_nothing: not found\n")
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

elseif(CASE STREQUAL "paths")
  # Paths beyond ASCII: one the ANSI code page holds reaches the check and is
  # printed in UTF-8; one it cannot hold is refused before the check, shown
  # whole, as is a signer name it cannot hold.
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  string(REPLACE "/" "\\" WIN_WORK "Z:${WORK}")
  set(latin "Prüfung é")
  set(cjk "署名 检查")
  file(COPY_FILE ${SIGNED}/stranger.dll "${WORK}/${latin}.dll")
  file(COPY_FILE ${SIGNED}/stranger.dll "${WORK}/${cjk}.dll")

  run_tool(rc out err ${KTVERIFY} -v "${WIN_WORK}\\${latin}.dll" "${PUBLISHER}")
  if(NOT rc EQUAL 1)
    message(FATAL_ERROR "latin path: exit ${rc}, want 1\n${out}${err}")
  endif()
  expect_in("${out}" "latin path" "trace: checking signature by file (${WIN_WORK}\\${latin}.dll)\n"
            "\nrefused: the file is signed by \"tpelora stranger\", not by \"${PUBLISHER}\"\n")

  foreach(row IN ITEMS "path|${WIN_WORK}\\${cjk}.dll|${PUBLISHER}" "signer name|${WIN_WORK}\\${latin}.dll|${cjk}")
    string(REPLACE "|" ";" parts "${row}")
    list(POP_FRONT parts what)
    list(GET parts 0 file_arg)
    list(GET parts 1 signer_arg)
    if(what MATCHES "^path$")
      set(value "${file_arg}")
    else()
      set(value "${signer_arg}")
    endif()
    run_tool(rc out err ${KTVERIFY} "${file_arg}" "${signer_arg}")
    string(REPLACE "\r" "" err "${err}")
    string(REGEX REPLACE "code page \\([0-9]+\\)" "code page (N)" err "${err}")
    if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err STREQUAL
       "ktverify: the ${what} \"${value}\" has characters that the ANSI code page (N) cannot express, and the support library takes ${what}s only in that code page\n")
      message(FATAL_ERROR "${what} beyond the code page: exit ${rc}, want 2 and one line naming it\n${out}${err}")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${WORK})

elseif(CASE STREQUAL "trusted_root")
  # A signer named as the publisher under a root of its own: refused until an
  # administrator trusts that root, accepted while it is trusted, refused
  # again once it is not. Each ktverify is a process of its own.
  set(FILE "${WIN_SIGNED}\\other_root.dll")
  set(ROOT "${SIGNED}/other_root.crt")
  function(trust_root step)
    run_tool(rc out err ${KTTRUST} ${step} "${ROOT}")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "kttrust ${step}: exit ${rc}\n${out}${err}")
    endif()
  endfunction()
  set(refused "debug: signer's certificate chain not trusted (0x00000020)"
      "\nrefused: the signer's certificate chains to a root that is not trusted (0x00000020)\n")

  run_ktverify(rc out err -v "${FILE}" "${PUBLISHER}")
  if(NOT rc EQUAL 1)
    message(FATAL_ERROR "untrusted root: ktverify exit ${rc}, want 1\n${out}${err}")
  endif()
  expect_in("${out}" "untrusted root" ${refused})

  trust_root(add)
  run_ktverify(rc out err "${FILE}" "${PUBLISHER}")
  trust_root(remove)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "trusted root: ktverify exit ${rc}, want 0\n${out}${err}")
  endif()
  expect_output("${out}" "trusted root" "accepted by file")

  run_ktverify(rc out err -v "${FILE}" "${PUBLISHER}")
  if(NOT rc EQUAL 1)
    message(FATAL_ERROR "root no longer trusted: ktverify exit ${rc}, want 1\n${out}${err}")
  endif()
  expect_in("${out}" "root no longer trusted" ${refused})
endif()
