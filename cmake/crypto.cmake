# The crypto library that the support library loads at run time: the OpenSSL
# libcrypto that scripts/setup.sh cross-builds from Debian's source, stripped
# (its symbols kept in tcorvexcrypto.dll.debug) and signed at build time as
# tcorvexcrypto.dll, since the verified loader takes it only
# with the signature of KT_PUBLISHER_NAME and a time stamp no older than the
# kill date. With no KT_SIGN_* setting it is signed by a development PKI made
# once in the build tree (signing/); the maker sets its own certificate, and
# then also its own key of encrypted logs (cmake/log_public_key.cmake refuses
# the development one).

set(TPELORA_LIBCRYPTO "${TPELORA_CACHE}/openssl-i686/bin/libcrypto-3.dll" CACHE FILEPATH
    "the cross-built OpenSSL libcrypto (PE32) that becomes tcorvexcrypto.dll")
set(KT_SIGN_CERT "" CACHE FILEPATH
    "the maker's code-signing certificate, PEM, its chain after it (empty: development signing)")
set(KT_SIGN_KEY "" CACHE FILEPATH "the private key of KT_SIGN_CERT, PEM")
set(KT_SIGN_PKCS12 "" CACHE FILEPATH "the maker's certificate and key as PKCS #12, in place of KT_SIGN_CERT and KT_SIGN_KEY")
set(KT_SIGN_PASSWORD_FILE "" CACHE FILEPATH "a file holding the password of KT_SIGN_KEY or KT_SIGN_PKCS12")
set(KT_SIGN_TIMESTAMP_URL "" CACHE STRING
    "the maker's legacy Authenticode time-stamp service (osslsigncode -t), needed with the maker's certificate")

if(NOT EXISTS "${TPELORA_LIBCRYPTO}" OR IS_DIRECTORY "${TPELORA_LIBCRYPTO}")
  message(FATAL_ERROR "TPELORA_LIBCRYPTO: no file ${TPELORA_LIBCRYPTO}.\n"
                      "scripts/setup.sh cross-builds OpenSSL's libcrypto there: run `bash scripts/setup.sh` "
                      "(as root), or point -DTPELORA_LIBCRYPTO=... at a PE32 libcrypto.")
endif()

set(sign_maker OFF)
foreach(v IN ITEMS KT_SIGN_CERT KT_SIGN_KEY KT_SIGN_PKCS12 KT_SIGN_PASSWORD_FILE KT_SIGN_TIMESTAMP_URL)
  if(NOT "${${v}}" STREQUAL "")
    set(sign_maker ON)
  endif()
endforeach()

set(sign_inputs)
set(TPELORA_DEV_ROOT "" CACHE INTERNAL "the development root, when the build signs with one")
if(sign_maker)
  set(sign_why "the maker's signing takes KT_SIGN_CERT with KT_SIGN_KEY, or KT_SIGN_PKCS12, "
               "with KT_SIGN_TIMESTAMP_URL (and KT_SIGN_PASSWORD_FILE when the key has a password); "
               "leave all of them empty for development signing")
  if(KT_SIGN_PKCS12 AND (KT_SIGN_CERT OR KT_SIGN_KEY))
    message(FATAL_ERROR "KT_SIGN_PKCS12 is set together with KT_SIGN_CERT or KT_SIGN_KEY: give one or the other.\n"
                        ${sign_why})
  endif()
  if(NOT KT_SIGN_PKCS12 AND (NOT KT_SIGN_CERT OR NOT KT_SIGN_KEY))
    if(KT_SIGN_CERT)
      set(sign_what "KT_SIGN_CERT is set without KT_SIGN_KEY")
    elseif(KT_SIGN_KEY)
      set(sign_what "KT_SIGN_KEY is set without KT_SIGN_CERT")
    else()
      set(sign_what "KT_SIGN_PASSWORD_FILE or KT_SIGN_TIMESTAMP_URL is set without a certificate")
    endif()
    message(FATAL_ERROR "${sign_what}.\n" ${sign_why})
  endif()
  if(KT_SIGN_TIMESTAMP_URL STREQUAL "")
    message(FATAL_ERROR "KT_SIGN_TIMESTAMP_URL is empty: the loader refuses the maker's files without a "
                        "legacy time stamp.\n" ${sign_why})
  endif()
  foreach(v IN ITEMS KT_SIGN_CERT KT_SIGN_KEY KT_SIGN_PKCS12 KT_SIGN_PASSWORD_FILE)
    if(NOT "${${v}}" STREQUAL "")
      if(NOT EXISTS "${${v}}" OR IS_DIRECTORY "${${v}}")
        message(FATAL_ERROR "${v}: no file ${${v}}")
      endif()
      list(APPEND sign_inputs "${${v}}")
    endif()
  endforeach()
  # A key kept in the work tree is one `git add` away from being committed.
  foreach(v IN ITEMS KT_SIGN_KEY KT_SIGN_PKCS12 KT_SIGN_PASSWORD_FILE)
    if(NOT "${${v}}" STREQUAL "")
      file(REAL_PATH "${${v}}" real)
      file(RELATIVE_PATH in_source "${PROJECT_SOURCE_DIR}" "${real}")
      if(NOT in_source MATCHES "^\\.\\./")
        message(FATAL_ERROR "${v} (${${v}}) is inside the source tree: keep the maker's key and password "
                            "outside it, where they cannot be committed.")
      endif()
    endif()
  endforeach()
  set(sign_args --timestamp-url "${KT_SIGN_TIMESTAMP_URL}")
  if(KT_SIGN_PKCS12)
    list(APPEND sign_args --pkcs12 "${KT_SIGN_PKCS12}")
  else()
    list(APPEND sign_args --cert "${KT_SIGN_CERT}" --key "${KT_SIGN_KEY}")
  endif()
  if(KT_SIGN_PASSWORD_FILE)
    list(APPEND sign_args --password-file "${KT_SIGN_PASSWORD_FILE}")
  endif()
  set(sign_mode "the maker's certificate")
  set(TPELORA_DEV_SIGNED OFF)
else()
  set(sign_args --dev-pki "${CMAKE_BINARY_DIR}/signing" --publisher "${KT_PUBLISHER_NAME}")
  set(sign_mode "the development certificate for \"${KT_PUBLISHER_NAME}\"")
  # Windows trusts no file of such a build: its package and version
  # resources say so (cmake/release.cmake).
  set(TPELORA_DEV_SIGNED ON)
  # Its root, which a Wine prefix (or a Windows user) must trust for the
  # build's files to verify: scripts/install-crypto.sh and the tests do.
  set(TPELORA_DEV_ROOT "${CMAKE_BINARY_DIR}/signing/root.crt" CACHE INTERNAL "the development root")
endif()
message(STATUS "tcorvexcrypto.dll and the shipped programs: signed with ${sign_mode}")

# The settings as a file the signing depends on, rewritten only when they
# change, so that changed settings sign again under every generator.
set(TPELORA_CRYPTO_DLL "${CMAKE_BINARY_DIR}/crypto/tcorvexcrypto.dll")
set(sign_settings "${CMAKE_BINARY_DIR}/crypto/signing.settings")
string(JOIN "\n" settings_now "${TPELORA_LIBCRYPTO}" ${sign_args} "")
set(settings_then "")
if(EXISTS "${sign_settings}")
  file(READ "${sign_settings}" settings_then)
endif()
if(NOT settings_now STREQUAL settings_then)
  file(WRITE "${sign_settings}" "${settings_now}")
endif()

# The signing command (IN OUT follow) and what it depends on, shared with
# every other shipped file (tpelora_ship).
set(TPELORA_SIGN_COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/sign-pe.sh" ${sign_args})
set(TPELORA_SIGN_DEPENDS "${sign_settings}" ${sign_inputs}
    "${PROJECT_SOURCE_DIR}/scripts/sign-pe.sh" "${PROJECT_SOURCE_DIR}/scripts/pki.sh"
    "${PROJECT_SOURCE_DIR}/scripts/ts_responder.py")
set(TPELORA_SIGN_MODE "${sign_mode}")

tpelora_strip_commands(strip_crypto "${TPELORA_LIBCRYPTO}" "${TPELORA_CRYPTO_DLL}.stripped" "${TPELORA_CRYPTO_DLL}.debug")
add_custom_command(
  OUTPUT "${TPELORA_CRYPTO_DLL}" "${TPELORA_CRYPTO_DLL}.debug"
  ${strip_crypto}
  COMMAND ${TPELORA_SIGN_COMMAND} "${TPELORA_CRYPTO_DLL}.stripped" "${TPELORA_CRYPTO_DLL}"
  COMMAND ${CMAKE_COMMAND} -E rm -f "${TPELORA_CRYPTO_DLL}.stripped"
  DEPENDS "${TPELORA_LIBCRYPTO}" ${TPELORA_SIGN_DEPENDS}
  COMMENT "Stripping tcorvexcrypto.dll and signing it with ${sign_mode}"
  VERBATIM)
add_custom_target(tcorvexcrypto ALL DEPENDS "${TPELORA_CRYPTO_DLL}")
