# What every shipped PE file gets from tpelora_ship() (cmake/tpelora.cmake):
# a version resource from the project version, its symbols split off into
# NAME.debug and the rest stripped, the build's Authenticode signature over
# the stripped file (the settings of crypto.cmake), and its place in the
# installation and the packages. Here: the version resource's settings and
# the rest of the package.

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
# A development build says so in the files themselves, not only in the
# package's name: the flags a file's properties and inventory tools show,
# and the PrivateBuild string that goes with VS_FF_PRIVATEBUILD. A release
# build has none of them.
if(TPELORA_DEV_SIGNED)
  set(TPELORA_RC_COMMENTS "VALUE \"Comments\", \"development build\"")
  set(TPELORA_RC_PRIVATE_BUILD "VALUE \"PrivateBuild\", \"development build, not for release\"")
  set(TPELORA_RC_FILEFLAGS "VS_FF_PRIVATEBUILD | VS_FF_PRERELEASE")
else()
  set(TPELORA_RC_COMMENTS "")
  set(TPELORA_RC_PRIVATE_BUILD "")
  set(TPELORA_RC_FILEFLAGS "0")
endif()

# The rest of the package: the signed crypto library (its version resource
# is OpenSSL's own, linked in by OpenSSL's build), the host header, the
# documentation with the host developer's reference and sample host, a
# sample configuration and the change log, and the
# notices of the third-party code linked into the shipped files
# (cmake/notices.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/notices.cmake)

install(FILES "${TPELORA_CRYPTO_DLL}" DESTINATION bin)
install(FILES "${TPELORA_CRYPTO_DLL}.debug" DESTINATION bin COMPONENT symbols)
install(FILES "${PROJECT_SOURCE_DIR}/include/tpeloractrl.h" DESTINATION include)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
        "${PROJECT_SOURCE_DIR}/docs/HOST.md" "${PROJECT_SOURCE_DIR}/docs/OPERATOR.md"
        "${PROJECT_SOURCE_DIR}/config/PeloraPostureCFG.sample.xml"
        DESTINATION ${TPELORA_DOC_DIR})
install(FILES "${PROJECT_SOURCE_DIR}/samples/host/sample_host.cpp" DESTINATION ${TPELORA_DOC_DIR}/samples/host)
# A development package carries the root its files chain to, for a test
# machine to trust (docs/OPERATOR.md); a release none.
if(TPELORA_DEV_SIGNED)
  install(FILES "${TPELORA_DEV_ROOT}" DESTINATION ${TPELORA_DOC_DIR} RENAME development-root.crt)
endif()
install(DIRECTORY "${TPELORA_NOTICES_DIR}/" DESTINATION ${TPELORA_DOC_DIR}/licenses)
# SHA256SUMS of every file of the release, written after all of them.
# (A deferred call's arguments are expanded when it runs.)
set(TPELORA_CHECKSUM_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/release_checksums.cmake")
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL
               install SCRIPT "${TPELORA_CHECKSUM_SCRIPT}" COMPONENT release)

# The build's signing command for scripts/package.sh, which signs the
# installer as the build signs the PE files: sign-file.sh IN OUT.
set(quoted)
foreach(arg IN LISTS TPELORA_SIGN_COMMAND)
  string(REPLACE "'" "'\\''" arg "${arg}")
  string(APPEND quoted " '${arg}'")
endforeach()
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/sign-file.sh"
     CONTENT "#!/bin/sh\n# Signs IN into OUT with this build's signing settings (cmake/crypto.cmake).\nexec${quoted} \"$1\" \"$2\"\n")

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
