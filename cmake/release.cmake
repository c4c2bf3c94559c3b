# What every shipped PE file gets: a version resource from the project
# version, its symbols split off into NAME.debug and the rest stripped, the
# build's Authenticode signature over the stripped file (the settings of
# crypto.cmake), and its place in the installation and the packages.

set(TPELORA_COMPANY "Corvex Inc." CACHE STRING "CompanyName in the version resources of the shipped files")
# TPELORA_PRODUCT, the ProductName, is the product's folder name (product.cmake).
set(TPELORA_BUILD_NUMBER 0 CACHE STRING "the build number: the fourth field of the version resources (0 to 65535)")
set(TPELORA_DOC_DIR share/doc/tpeloractrl)
# install() without a component puts its files into the release package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME release)

if(NOT TPELORA_BUILD_NUMBER MATCHES "^[0-9]+$" OR TPELORA_BUILD_NUMBER GREATER 65535)
  message(FATAL_ERROR "TPELORA_BUILD_NUMBER is \"${TPELORA_BUILD_NUMBER}\": give a whole number from 0 to 65535 "
                      "(a field of the version resource is 16 bits)")
endif()
# SOURCE_DATE_EPOCH, when set, gives the year of a reproducible build.
string(TIMESTAMP TPELORA_COPYRIGHT_YEAR "%Y" UTC)

# The four-part binary version of the resources: major, minor, patch, build.
set(TPELORA_RC_VERSION_COMMAS)
foreach(part IN ITEMS MAJOR MINOR PATCH)
  set(n "${PROJECT_VERSION_${part}}")
  if(n STREQUAL "")
    set(n 0)
  endif()
  list(APPEND TPELORA_RC_VERSION_COMMAS ${n})
endforeach()
list(JOIN TPELORA_RC_VERSION_COMMAS "." TPELORA_FILE_VERSION)
string(APPEND TPELORA_FILE_VERSION ".${TPELORA_BUILD_NUMBER}")
list(APPEND TPELORA_RC_VERSION_COMMAS ${TPELORA_BUILD_NUMBER})
list(JOIN TPELORA_RC_VERSION_COMMAS "," TPELORA_RC_VERSION_COMMAS)
if(TPELORA_DEV_SIGNED)
  set(TPELORA_RC_COMMENTS "VALUE \"Comments\", \"development build\"")
else()
  set(TPELORA_RC_COMMENTS "")
endif()

# A resource string literal: quotes double.
function(tpelora_rc_string out text)
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# tpelora_ship(TARGET DESCRIPTION): TARGET (an executable or the DLL) gets its
# version resource and a PDB; right after it is linked its symbols go to
# FILE.debug beside it, the file is stripped in place and then signed in
# place. It is installed in bin/, FILE.debug and the PDB in the symbols
# package. Working in place keeps one file: the tests run exactly what ships,
# and a rebuild strips and signs again. A change of the signing settings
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

  # The linker also writes a PDB (NAME.pdb: public symbols, no lines, as
  # g++ gives DWARF only) and names it in the file's CodeView record, which
  # stripping keeps: the platform's debuggers find function names by it.
  set(file "$<TARGET_FILE:${target}>")
  set(pdb "$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.pdb")
  target_link_options(${target} PRIVATE "-Wl,--pdb=${pdb}")
  tpelora_strip_commands(strip "${file}" "${file}" "${file}.debug")
  add_custom_command(TARGET ${target} POST_BUILD
    ${strip}
    COMMAND ${TPELORA_SIGN_COMMAND} "${file}" "${file}"
    COMMENT "Stripping ${TPELORA_RC_FILENAME} and signing it with ${TPELORA_SIGN_MODE}"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${TPELORA_SIGN_DEPENDS})

  install(TARGETS ${target} RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
  install(FILES "${file}.debug" "${pdb}" DESTINATION bin COMPONENT symbols)
  # For the package tests: file name, file type, description.
  set_property(GLOBAL APPEND PROPERTY TPELORA_SHIPPED "${TPELORA_RC_FILENAME}|${TPELORA_RC_FILETYPE}|${description}")
endfunction()

# The rest of the package: the signed crypto library (its version resource
# is OpenSSL's own, linked in by OpenSSL's build), the host header, the
# documentation with a sample configuration and the change log, and the
# notices of the third-party code linked into the shipped files
# (cmake/notices.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/notices.cmake)

install(FILES "${TCORVEXCRYPTO_DLL}" DESTINATION bin)
install(FILES "${TCORVEXCRYPTO_DLL}.debug" DESTINATION bin COMPONENT symbols)
install(FILES "${PROJECT_SOURCE_DIR}/include/tpeloractrl.h" DESTINATION include)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
        "${PROJECT_SOURCE_DIR}/config/PeloraPostureCFG.sample.xml"
        DESTINATION ${TPELORA_DOC_DIR})
install(DIRECTORY "${TPELORA_NOTICES_DIR}/" DESTINATION ${TPELORA_DOC_DIR}/licenses)

# Two ZIPs (scripts/package.sh): the release with bin/, include/, lib/ and
# share/, and its symbols, bin/*.debug and *.pdb. Both have the release's
# name as their one top-level folder, so the symbols unpacked over the
# release land beside the files they belong to. A development build says so
# in its name.
if(TPELORA_DEV_SIGNED)
  set(TPELORA_PACKAGE_NAME "tpeloractrl-${PROJECT_VERSION}-dev-win32")
else()
  set(TPELORA_PACKAGE_NAME "tpeloractrl-${PROJECT_VERSION}-win32")
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tpeloractrl)
set(CPACK_PACKAGE_VENDOR "${TPELORA_COMPANY}")
set(CPACK_PACKAGE_FILE_NAME "${TPELORA_PACKAGE_NAME}")
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL release symbols)
set(CPACK_ARCHIVE_RELEASE_FILE_NAME "${TPELORA_PACKAGE_NAME}")
set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME "${TPELORA_PACKAGE_NAME}-symbols")
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_STRIP_FILES OFF)
include(CPack)
