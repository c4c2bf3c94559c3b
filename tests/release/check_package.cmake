cmake_minimum_required(VERSION 3.20)
# cmake -DCASE=package|versions|signatures -DWINE_RUN=... -DWORK=dir -DSHIPPED=shipped.txt -DVERSION=x.y.z
#       -DBUILD_NUMBER=n -DYEAR=yyyy -DDEV_SIGNED=ON|OFF -DCOMPANY=... -DPRODUCT=... -DPUBLISHER=...
#       -DDOC_DIR=share/doc/... -DREADER=version_info.exe [-DCPACK=cpack -DCONFIG=CPackConfig.cmake]
#       -P check_package.cmake
# package: makes the two ZIPs with CPack, checks their names and that each
# has the release's name as its one top-level folder, unpacks them into
# WORK/release and WORK/symbols and checks their files; versions and
# signatures check every PE file in the release's bin/.

include(${CMAKE_CURRENT_LIST_DIR}/../support/tool_check.cmake)

# A build signed with the development certificate says so in its name.
if(DEV_SIGNED)
  set(NAME tpeloractrl-${VERSION}-dev-win32)
else()
  set(NAME tpeloractrl-${VERSION}-win32)
endif()
set(ROOT ${WORK}/release/${NAME})
file(STRINGS ${SHIPPED} shipped)
set(shipped_names)
foreach(row IN LISTS shipped)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(APPEND shipped_names ${name})
endforeach()
# The crypto library ships beside what the build links.
set(pe_names ${shipped_names} tcorvexcrypto.dll)

function(win_path out path)
  string(REPLACE "/" "\\" p "Z:${path}")
  set(${out} "${p}" PARENT_SCOPE)
endfunction()

# expect_files(DIR WANT...): DIR holds exactly the files WANT.
function(expect_files dir)
  set(want ${ARGN})
  file(GLOB_RECURSE got RELATIVE ${dir} ${dir}/*)
  list(SORT want)
  list(SORT got)
  if(NOT got STREQUAL want)
    string(REPLACE ";" "\n  " got "${got}")
    string(REPLACE ";" "\n  " want "${want}")
    message(FATAL_ERROR "${dir} holds\n  ${got}\nwant\n  ${want}")
  endif()
endfunction()

if(CASE STREQUAL "package")
  file(REMOVE_RECURSE ${WORK})
  execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${WORK}/zip RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  file(GLOB zips RELATIVE ${WORK}/zip ${WORK}/zip/*.zip)
  list(SORT zips)
  if(NOT rc EQUAL 0 OR NOT zips STREQUAL "${NAME}-symbols.zip;${NAME}.zip")
    message(FATAL_ERROR "cpack: exit ${rc}, made [${zips}], want ${NAME}.zip and ${NAME}-symbols.zip:\n${out}")
  endif()
  foreach(row IN ITEMS "release|${NAME}.zip" "symbols|${NAME}-symbols.zip")
    split_case("${row}" dir zip)
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${WORK}/zip/${zip} RESULT_VARIABLE rc OUTPUT_VARIABLE entries)
    string(REGEX REPLACE "\n$" "" entries "${entries}")
    string(REPLACE "\n" ";" entries "${entries}")
    foreach(entry IN LISTS entries)
      if(NOT entry MATCHES "^${NAME}/")
        message(FATAL_ERROR "${zip}: ${entry} is outside the one top-level folder ${NAME}/")
      endif()
    endforeach()
    file(MAKE_DIRECTORY ${WORK}/${dir})
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${WORK}/zip/${zip} WORKING_DIRECTORY ${WORK}/${dir}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "unpacking ${zip} failed: ${rc}")
    endif()
  endforeach()

  set(want include/tpeloractrl.h lib/libtpeloractrl.dll.a lib/tpeloractrl.lib
      ${DOC_DIR}/README.md ${DOC_DIR}/CHANGELOG.md ${DOC_DIR}/HOST.md ${DOC_DIR}/PeloraPostureCFG.sample.xml
      ${DOC_DIR}/samples/host/sample_host.cpp ${DOC_DIR}/THIRD-PARTY.md ${DOC_DIR}/OPERATOR.md SHA256SUMS)
  if(DEV_SIGNED)
    list(APPEND want ${DOC_DIR}/development-root.crt)
  endif()
  foreach(notice IN ITEMS GCC-runtime GPL-3 OpenSSL TinyXML mingw-w64 winpthreads)
    list(APPEND want ${DOC_DIR}/licenses/${notice}.txt)
  endforeach()
  # Each file's DWARF, and the PDB of each file the build links.
  set(symbols)
  foreach(name IN LISTS pe_names)
    list(APPEND want bin/${name})
    list(APPEND symbols bin/${name}.debug)
  endforeach()
  foreach(name IN LISTS shipped_names)
    string(REGEX REPLACE "\\.[^.]*$" ".pdb" pdb "${name}")
    list(APPEND symbols bin/${pdb})
  endforeach()
  expect_files(${ROOT} ${want})
  expect_files(${WORK}/symbols/${NAME} ${symbols})
  # SHA256SUMS: every other file of the release, each with its hash.
  file(STRINGS ${ROOT}/SHA256SUMS sums)
  set(summed)
  foreach(line IN LISTS sums)
    if(NOT line MATCHES "^([0-9a-f]+)  (.+)$")
      message(FATAL_ERROR "SHA256SUMS: not a sha256sum line: ${line}")
    endif()
    file(SHA256 ${ROOT}/${CMAKE_MATCH_2} hash)
    if(NOT hash STREQUAL CMAKE_MATCH_1)
      message(FATAL_ERROR "SHA256SUMS: ${CMAKE_MATCH_2} has ${hash}, listed ${CMAKE_MATCH_1}")
    endif()
    list(APPEND summed ${CMAKE_MATCH_2})
  endforeach()
  list(REMOVE_ITEM want SHA256SUMS)
  list(SORT want)
  list(SORT summed)
  if(NOT summed STREQUAL want)
    message(FATAL_ERROR "SHA256SUMS lists\n  ${summed}\nwant\n  ${want}")
  endif()
  # The change log names this release.
  file(READ ${ROOT}/${DOC_DIR}/CHANGELOG.md changes)
  expect_in("${changes}" "CHANGELOG.md" "\n## ${VERSION}\n")

elseif(CASE STREQUAL "versions")
  set(paths)
  foreach(name IN LISTS pe_names)
    win_path(p ${ROOT}/bin/${name})
    list(APPEND paths "${p}")
  endforeach()
  run_tool(rc out err ${READER} ${paths})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "version_info: exit ${rc}\n${out}${err}")
  endif()
  # The reader's blocks, one per file, in the order given.
  string(REPLACE "\n\n" ";" blocks "${out}")
  # major.minor.patch of the release, the build number fourth.
  string(REGEX MATCHALL "[0-9]+" parts "${VERSION}.0.0")
  list(SUBLIST parts 0 3 parts)
  list(APPEND parts ${BUILD_NUMBER})
  list(JOIN parts "." v4)
  set(i 0)
  foreach(row IN LISTS shipped)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 name)
    list(GET row 1 type)
    list(GET row 2 description)
    list(GET blocks ${i} block)
    math(EXPR i "${i} + 1")
    set(type_code 1)
    if(type STREQUAL "VFT_DLL")
      set(type_code 2)
    endif()
    string(REGEX REPLACE "\\.[^.]*$" "" stem "${name}")
    expect_in("${block}\n" "version resource of ${name}" "fixed=${v4} ${v4} ${type_code}\n"
              "translation=040904b0\n" "CompanyName=${COMPANY}\n" "FileDescription=${description}\n"
              "FileVersion=${v4}\n" "InternalName=${stem}\n" "OriginalFilename=${name}\n"
              "LegalCopyright=Copyright © ${YEAR} ${COMPANY}\n"
              "ProductName=${PRODUCT}\n" "ProductVersion=${VERSION}\n")
    # A development build is marked in the flags (VS_FF_PRERELEASE 0x2,
    # VS_FF_PRIVATEBUILD 0x8) and strings; a release carries none of them.
    if(DEV_SIGNED)
      expect_in("${block}\n" "version resource of ${name} (a development build)" "\nflags=a\n"
                "\nComments=development build\n" "\nPrivateBuild=development build, not for release\n")
    elseif(NOT block MATCHES "\nflags=0(\n|$)" OR block MATCHES "development|PrivateBuild=")
      message(FATAL_ERROR "version resource of ${name}: signed by the maker, but marked as a development build:\n${block}")
    endif()
  endforeach()
  # The crypto library keeps the resource OpenSSL's build gave it.
  list(GET blocks ${i} block)
  expect_in("${block}\n" "version resource of tcorvexcrypto.dll" "CompanyName=The OpenSSL Project"
            "ProductName=The OpenSSL Toolkit\n")

elseif(CASE STREQUAL "signatures")
  # The package's own ktverify, with the publisher name and kill date it was
  # built with.
  foreach(name IN LISTS pe_names)
    win_path(p ${ROOT}/bin/${name})
    run_tool(rc out err ${ROOT}/bin/ktverify.exe "${p}" "${PUBLISHER}")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "ktverify ${name}: exit ${rc}\n${out}${err}")
    endif()
    expect_output("${out}" "ktverify ${name}" "accepted by file")
  endforeach()
else()
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()
