# The built-in public key of encrypted logs: a 4096-bit RSA public key in
# SubjectPublicKeyInfo PEM form (800 characters, 14 lines), compiled into
# the logger. KT_LOG_PUBLIC_KEY names the maker's; left empty, a development
# key pair is made once in the build tree, whose private half reads the logs
# this build writes (refused with the maker's signing). No private key is
# ever installed or kept in the source tree.
set(KT_LOG_PUBLIC_KEY "" CACHE FILEPATH
    "PEM file of the 4096-bit RSA public key (SubjectPublicKeyInfo) that wraps encrypted logs' keys (empty: a development key pair in the build tree)")

# A build signed with the maker's certificate (cmake/crypto.cmake) is one
# that ships: the development key, whose private half lies in the build
# tree, is for development-signed builds only.
if(KT_LOG_PUBLIC_KEY STREQUAL "")
  foreach(v IN ITEMS KT_SIGN_CERT KT_SIGN_KEY KT_SIGN_PKCS12)
    if(NOT "${${v}}" STREQUAL "")
      message(FATAL_ERROR "KT_LOG_PUBLIC_KEY is empty, but ${v} is set: a build signed with the maker's "
                          "certificate would ship the development key of encrypted logs, whose private half "
                          "lies in the build tree. Give the maker's key with -DKT_LOG_PUBLIC_KEY=FILE (a 4096-bit "
                          "RSA public key, PEM), or leave KT_SIGN_CERT, KT_SIGN_KEY and KT_SIGN_PKCS12 empty for a "
                          "development build.")
    endif()
  endforeach()
endif()

find_program(TPELORA_OPENSSL openssl)
set(log_key_dir ${CMAKE_BINARY_DIR}/logkey)
if(KT_LOG_PUBLIC_KEY STREQUAL "")
  set(log_key_file ${log_key_dir}/log_public.pem)
  set(TPELORA_LOG_PRIVATE_KEY ${log_key_dir}/log_private.pem)
  if(NOT EXISTS ${log_key_file} OR NOT EXISTS ${TPELORA_LOG_PRIVATE_KEY})
    if(NOT TPELORA_OPENSSL)
      message(FATAL_ERROR "KT_LOG_PUBLIC_KEY is empty and no openssl command makes a development key pair: "
                          "install openssl (scripts/setup.sh does) or give -DKT_LOG_PUBLIC_KEY=FILE")
    endif()
    file(MAKE_DIRECTORY ${log_key_dir})
    execute_process(COMMAND ${TPELORA_OPENSSL} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096
                            -out ${TPELORA_LOG_PRIVATE_KEY}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(rc EQUAL 0)
      file(CHMOD ${TPELORA_LOG_PRIVATE_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
      execute_process(COMMAND ${TPELORA_OPENSSL} pkey -in ${TPELORA_LOG_PRIVATE_KEY} -pubout -out ${log_key_file}
                      RESULT_VARIABLE rc ERROR_VARIABLE err)
    endif()
    if(NOT rc EQUAL 0)
      file(REMOVE ${TPELORA_LOG_PRIVATE_KEY} ${log_key_file})
      message(FATAL_ERROR "making the development key pair of encrypted logs failed:\n${err}")
    endif()
  endif()
  message(STATUS "Encrypted logs: development key pair; the private key that reads them is ${TPELORA_LOG_PRIVATE_KEY}")
else()
  set(log_key_file ${KT_LOG_PUBLIC_KEY})
  set(TPELORA_LOG_PRIVATE_KEY "")
endif()
set(TPELORA_LOG_PRIVATE_KEY "${TPELORA_LOG_PRIVATE_KEY}" CACHE INTERNAL "the development pair's private key; empty with the maker's key")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${log_key_file})

set(why "KT_LOG_PUBLIC_KEY must name a PEM file holding a 4096-bit RSA public key in SubjectPublicKeyInfo form "
        "(\"-----BEGIN PUBLIC KEY-----\", 14 lines, 800 characters)")
if(NOT EXISTS ${log_key_file} OR IS_DIRECTORY ${log_key_file})
  message(FATAL_ERROR "${why}: no file ${log_key_file}")
endif()
file(READ ${log_key_file} log_key_text)
string(REPLACE "\r\n" "\n" log_key_text "${log_key_text}")
string(LENGTH "${log_key_text}" log_key_length)
string(REGEX MATCHALL "\n" log_key_lines "${log_key_text}")
list(LENGTH log_key_lines log_key_lines)
if(NOT log_key_length EQUAL 800 OR NOT log_key_lines EQUAL 14
   OR NOT log_key_text MATCHES "^-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/=]+\n)+-----END PUBLIC KEY-----\n$")
  message(FATAL_ERROR "${why}: ${log_key_file} has ${log_key_length} characters in ${log_key_lines} lines")
endif()
if(TPELORA_OPENSSL)
  execute_process(COMMAND ${TPELORA_OPENSSL} pkey -pubin -in ${log_key_file} -noout -text
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "Public-Key: \\(4096 bit\\)" OR NOT out MATCHES "Exponent")
    message(FATAL_ERROR "${why}: ${log_key_file} is not one")
  endif()
endif()

# A maker's build takes only a key the maker holds: not one a build made (a
# development pair, a test's key), nor one whose private half lies beside it
# or anywhere in this build tree, where the private key would be copied,
# packaged or left behind with the build.
set(maker_signing OFF)
foreach(v IN ITEMS KT_SIGN_CERT KT_SIGN_KEY KT_SIGN_PKCS12)
  if(NOT "${${v}}" STREQUAL "")
    set(maker_signing ON)
  endif()
endforeach()
if(maker_signing AND NOT KT_LOG_PUBLIC_KEY STREQUAL "")
  set(refuse "KT_LOG_PUBLIC_KEY ${KT_LOG_PUBLIC_KEY} is a development key, not the maker's: a build signed with "
             "the maker's certificate takes only the maker's own key of encrypted logs, whose private half "
             "lies neither beside it nor in a build tree")
  get_filename_component(key_path ${log_key_file} REALPATH)
  get_filename_component(key_dir ${key_path} DIRECTORY)
  get_filename_component(build_path ${CMAKE_BINARY_DIR} REALPATH)
  # In a build tree: this one, or any folder above the key that holds a
  # CMake cache.
  set(d ${key_dir})
  while(TRUE)
    if(EXISTS ${d}/CMakeCache.txt OR d STREQUAL build_path)
      message(FATAL_ERROR "${refuse}: it lies in the build tree ${d}.")
    endif()
    get_filename_component(up ${d} DIRECTORY)
    if(up STREQUAL d)
      break()
    endif()
    set(d ${up})
  endwhile()
  if(NOT TPELORA_OPENSSL)
    message(FATAL_ERROR "${refuse}: no openssl command tells the private keys beside it and in the build tree "
                        "apart; install openssl (scripts/setup.sh does).")
  endif()
  file(GLOB beside LIST_DIRECTORIES false ${key_dir}/*)
  file(GLOB_RECURSE in_build LIST_DIRECTORIES false ${CMAKE_BINARY_DIR}/*.pem ${CMAKE_BINARY_DIR}/*.key)
  foreach(f IN LISTS beside in_build)
    file(STRINGS ${f} private LIMIT_COUNT 1 LIMIT_INPUT 65536 REGEX "-----BEGIN [A-Z ]*PRIVATE KEY-----")
    if(NOT private)
      continue()
    endif()
    # A key with a passphrase is not opened (and cannot be this one's pair
    # without it); every other private key is compared by its public half.
    execute_process(COMMAND ${TPELORA_OPENSSL} pkey -in ${f} -pubout -passin pass:
                    RESULT_VARIABLE rc OUTPUT_VARIABLE public ERROR_QUIET)
    string(REPLACE "\r\n" "\n" public "${public}")
    if(rc EQUAL 0 AND public STREQUAL log_key_text)
      message(FATAL_ERROR "${refuse}: its private half is ${f}.")
    endif()
  endforeach()
endif()

# The key as one C string.
string(REPLACE "\n" "\\n\"\n    \"" log_key_c "${log_key_text}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/kt_log_public_key.h CONTENT
"/* Generated from ${log_key_file}. */
static const char kt_log_public_key[] =
    \"${log_key_c}\";
" @ONLY)
