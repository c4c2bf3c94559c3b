# cmake -DWINE_RUN=... -DKTVERIFY=... -DSIGNED=dir -DLIBRARY=tcorvexcrypto.dll -DPUBLISHER=name
#       -P check_signed.cmake

include(${CMAKE_CURRENT_LIST_DIR}/../support/tool_check.cmake)

# Windows paths (Wine's drive Z: is /).
string(REPLACE "/" "\\" WIN_SIGNED "Z:${SIGNED}")
string(REPLACE "/" "\\" WIN_LIBRARY "Z:${LIBRARY}")

# Each: expected exit, the arguments up to PATH (SIGNER is the publisher), "!",
# then lines that must appear, all split by "|". WinVerifyTrust tells an
# unsigned file (TRUST_E_NOSIGNATURE) from an altered one (TRUST_E_BAD_DIGEST).
set(cases
  "0|${WIN_LIBRARY}!trace: file signature verified by file.|accepted by file"
  "0|--load|${WIN_LIBRARY}!trace: library (${WIN_LIBRARY}) loaded|loaded"
  "0|${WIN_SIGNED}\\after_killdate.dll!accepted by file"
  "1|${WIN_SIGNED}\\unsigned.dll!debug: unable to verify trust for [${WIN_SIGNED}\\unsigned.dll]: 2148204800|refused: unable to verify file signature: (${WIN_SIGNED}\\unsigned.dll)"
  "1|${WIN_SIGNED}\\altered.dll!debug: unable to verify trust for [${WIN_SIGNED}\\altered.dll]: 2148098064|refused: unable to verify file signature: (${WIN_SIGNED}\\altered.dll)"
  "1|${WIN_SIGNED}\\stranger.dll!debug: signer comparison failed|refused: unable to verify file signature"
  "1|${WIN_SIGNED}\\before_killdate.dll!refused: timestamp expired for file: (${WIN_SIGNED}\\before_killdate.dll).")
foreach(c IN LISTS cases)
  split_row("${c}" want_rc args wants)
  list(APPEND args "${PUBLISHER}")
  run_tool(rc out err ${KTVERIFY} ${args})
  if(NOT rc EQUAL want_rc)
    message(FATAL_ERROR "ktverify ${args}: exit ${rc}, want ${want_rc}\n${out}${err}")
  endif()
  expect_in("${out}" "ktverify ${args}" ${wants})
endforeach()
