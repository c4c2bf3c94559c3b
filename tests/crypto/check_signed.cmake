# cmake -DWINE_RUN=... -DKTVERIFY=... -DSIGNED=dir -DLIBRARY=tcorvexcrypto.dll -DPUBLISHER=name
#       -P check_signed.cmake

include(${CMAKE_CURRENT_LIST_DIR}/../support/tool_check.cmake)

# Windows paths (Wine's drive Z: is /).
string(REPLACE "/" "\\" WIN_SIGNED "Z:${SIGNED}")
string(REPLACE "/" "\\" WIN_LIBRARY "Z:${LIBRARY}")

# Each: expected exit, the arguments up to PATH (SIGNER is the publisher), "!",
# then the whole output, line by line, all split by "|". WinVerifyTrust tells
# an unsigned file (TRUST_E_NOSIGNATURE) from an altered one
# (TRUST_E_BAD_DIGEST).
set(cases
  "0|${WIN_LIBRARY}!accepted by file"
  "0|--load|${WIN_LIBRARY}!loaded"
  "0|${WIN_SIGNED}\\after_killdate.dll!accepted by file"
  "1|${WIN_SIGNED}\\unsigned.dll!refused: the file's signature does not verify: <text> (0x800B0100)"
  "1|${WIN_SIGNED}\\altered.dll!refused: the file's signature does not verify: <text> (0x80096010)"
  "1|${WIN_SIGNED}\\stranger.dll!refused: the file is signed by \"tpelora stranger\", not by \"${PUBLISHER}\""
  "1|${WIN_SIGNED}\\before_killdate.dll!refused: the file's time stamp is older than the kill date (<date>)")
foreach(c IN LISTS cases)
  split_row("${c}" want_rc args wants)
  list(APPEND args "${PUBLISHER}")
  run_tool(rc out err ${KTVERIFY} ${args})
  if(NOT rc EQUAL want_rc)
    message(FATAL_ERROR "ktverify ${args}: exit ${rc}, want ${want_rc}\n${out}${err}")
  endif()
  expect_output("${out}" "ktverify ${args}" ${wants})
endforeach()

# With -v the check's records come first.
run_tool(rc out err ${KTVERIFY} -v --load ${WIN_LIBRARY} ${PUBLISHER})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ktverify -v --load: exit ${rc}\n${out}${err}")
endif()
expect_in("${out}" "ktverify -v --load" "trace: file signature verified by file.\n"
          "trace: library (${WIN_LIBRARY}) loaded\nloaded\n")
