# What every shipped PE file gets: a version resource from the project
# version, the build's Authenticode signature (the settings of crypto.cmake),
# and its place in the installation and the package.

set(TPELORA_COMPANY "Corvex Inc." CACHE STRING "CompanyName in the version resources of the shipped files")
set(TPELORA_PRODUCT "Corvex Tidelink Wayfarer" CACHE STRING "ProductName in the version resources")
set(TPELORA_DOC_DIR share/doc/tpeloractrl)

# The four-part binary version of the resources: major, minor, patch, tweak.
set(TPELORA_RC_VERSION_COMMAS)
foreach(part IN ITEMS MAJOR MINOR PATCH TWEAK)
  set(n "${PROJECT_VERSION_${part}}")
  if(n STREQUAL "")
    set(n 0)
  endif()
  list(APPEND TPELORA_RC_VERSION_COMMAS ${n})
endforeach()
list(JOIN TPELORA_RC_VERSION_COMMAS "," TPELORA_RC_VERSION_COMMAS)

# A resource string literal: quotes double.
function(tpelora_rc_string out text)
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# tpelora_ship(TARGET DESCRIPTION): TARGET (an executable or the DLL) gets its
# version resource, is signed in place right after it is linked, and is
# installed in bin/. Signing in place keeps one file: the tests run exactly
# what ships, and a rebuild signs again. A change of the signing settings
# relinks (LINK_DEPENDS), so the file is never left with the old signature.
function(tpelora_ship target description)
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(TPELORA_RC_FILETYPE VFT_DLL)
    set(TPELORA_RC_FILENAME "${name}.dll")
  else()
    set(TPELORA_RC_FILETYPE VFT_APP)
    set(TPELORA_RC_FILENAME "${name}.exe")
  endif()
  set(TPELORA_RC_INTERNAL "${name}")
  tpelora_rc_string(TPELORA_RC_COMPANY "${TPELORA_COMPANY}")
  tpelora_rc_string(TPELORA_RC_PRODUCT "${TPELORA_PRODUCT}")
  tpelora_rc_string(TPELORA_RC_DESCRIPTION "${description}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/version.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")

  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${TPELORA_SIGN_COMMAND} "$<TARGET_FILE:${target}>" "$<TARGET_FILE:${target}>"
    COMMENT "Signing ${TPELORA_RC_FILENAME} with ${TPELORA_SIGN_MODE}"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${TPELORA_SIGN_DEPENDS})

  install(TARGETS ${target} RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
  # For the package tests: file name, file type, description.
  set_property(GLOBAL APPEND PROPERTY TPELORA_SHIPPED "${TPELORA_RC_FILENAME}|${TPELORA_RC_FILETYPE}|${description}")
endfunction()

# The rest of the package: the signed crypto library (its version resource
# is OpenSSL's own, linked in by OpenSSL's build), the host header, the
# documentation with a sample configuration, and the licences of the
# third-party code the DLL and the crypto library contain.
set(TPELORA_TINYXML_LICENSE "${TPELORA_CACHE}/tinyxml-i686/copyright" CACHE FILEPATH
    "TinyXML's copyright and licence, from Debian's source package (scripts/setup.sh)")
set(TPELORA_OPENSSL_LICENSE "${TPELORA_CACHE}/openssl-i686/LICENSE.txt" CACHE FILEPATH
    "OpenSSL's licence, from Debian's source package (scripts/setup.sh)")
foreach(v IN ITEMS TPELORA_TINYXML_LICENSE TPELORA_OPENSSL_LICENSE)
  if(NOT EXISTS "${${v}}" OR IS_DIRECTORY "${${v}}")
    message(FATAL_ERROR "${v}: no file ${${v}}.\n"
                        "scripts/setup.sh keeps it beside the cross-built library: run `bash scripts/setup.sh` (as root).")
  endif()
endforeach()

install(FILES "${TCORVEXCRYPTO_DLL}" DESTINATION bin)
install(FILES "${PROJECT_SOURCE_DIR}/include/tpeloractrl.h" DESTINATION include)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/config/PeloraPostureCFG.sample.xml"
        DESTINATION ${TPELORA_DOC_DIR})
install(FILES "${TPELORA_TINYXML_LICENSE}" DESTINATION ${TPELORA_DOC_DIR}/licenses RENAME TinyXML.txt)
install(FILES "${TPELORA_OPENSSL_LICENSE}" DESTINATION ${TPELORA_DOC_DIR}/licenses RENAME OpenSSL.txt)

# One ZIP with bin/, include/, lib/ and share/ at its top (scripts/package.sh).
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tpeloractrl)
set(CPACK_PACKAGE_VENDOR "${TPELORA_COMPANY}")
set(CPACK_PACKAGE_FILE_NAME "tpeloractrl-${PROJECT_VERSION}-win32")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_STRIP_FILES OFF)
include(CPack)
