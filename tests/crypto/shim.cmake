# The 1.0-interface crypto fixture over the real libcrypto-3.dll, and its
# variants that each lack one name or export OPENSSL_init_crypto as well
# (fixture_v10_init). A test copies a variant, renamed to the
# name the support library loads, next to libcrypto-3.dll.
# crypto_shim_files: the file of every variant, the complete one first.
set(crypto_shim_files)
foreach(omitted "" RSA_verify BIO_test_flags RAND_pseudo_bytes EVP_get_cipherbyname EVP_CIPHER_CTX_init BIO_free_all)
  if(omitted)
    set(shim fixture_v10_no_${omitted})
  else()
    set(shim fixture_v10)
  endif()
  tpelora_add_library(${shim} SHARED ${CMAKE_CURRENT_LIST_DIR}/fixture_libcrypto10.c)
  set_target_properties(${shim} PROPERTIES PREFIX "" OUTPUT_NAME ${shim})
  if(omitted)
    target_compile_definitions(${shim} PRIVATE FIXTURE_OMIT_${omitted})
  endif()
  list(APPEND crypto_shim_files $<TARGET_FILE:${shim}>)
endforeach()
tpelora_add_library(fixture_v10_init SHARED ${CMAKE_CURRENT_LIST_DIR}/fixture_libcrypto10.c)
set_target_properties(fixture_v10_init PROPERTIES PREFIX "" OUTPUT_NAME fixture_v10_init)
target_compile_definitions(fixture_v10_init PRIVATE FIXTURE_EXPORT_OPENSSL_init_crypto)
list(APPEND crypto_shim_files $<TARGET_FILE:fixture_v10_init>)
