cmake_minimum_required(VERSION 3.20)
# cmake -DCASE=package|versions|signatures -DWINE_RUN=... -DWORK=dir -DSHIPPED=shipped.txt -DVERSION=x.y.z
#       -DCOMPANY=... -DPRODUCT=... -DPUBLISHER=... -DDOC_DIR=share/doc/... -DREADER=version_info.exe
#       [-DCPACK=cpack -DCONFIG=CPackConfig.cmake] -P check_package.cmake
# package: makes the ZIP with CPack and unpacks it into WORK/unpacked, then
# checks its files; versions and signatures check every PE file in its bin/.

include(${CMAKE_CURRENT_LIST_DIR}/../support/tool_check.cmake)

set(ROOT ${WORK}/unpacked)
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

if(CASE STREQUAL "package")
  file(REMOVE_RECURSE ${WORK})
  execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${WORK}/zip RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  file(GLOB zips ${WORK}/zip/*.zip)
  list(LENGTH zips n)
  if(NOT rc EQUAL 0 OR NOT n EQUAL 1)
    message(FATAL_ERROR "cpack: exit ${rc}, ${n} ZIP files:\n${out}")
  endif()
  file(MAKE_DIRECTORY ${ROOT})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zips} WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "unpacking ${zips} failed: ${rc}")
  endif()

  set(want include/tpeloractrl.h lib/libtpeloractrl.dll.a lib/tpeloractrl.lib
      ${DOC_DIR}/README.md ${DOC_DIR}/PeloraPostureCFG.sample.xml
      ${DOC_DIR}/licenses/OpenSSL.txt ${DOC_DIR}/licenses/TinyXML.txt)
  foreach(name IN LISTS pe_names)
    list(APPEND want bin/${name})
  endforeach()
  file(GLOB_RECURSE got RELATIVE ${ROOT} ${ROOT}/*)
  list(SORT want)
  list(SORT got)
  if(NOT got STREQUAL want)
    string(REPLACE ";" "\n  " got "${got}")
    string(REPLACE ";" "\n  " want "${want}")
    message(FATAL_ERROR "the package holds\n  ${got}\nwant\n  ${want}")
  endif()
  # Each licence is the text of its own library.
  foreach(row IN ITEMS "OpenSSL|Apache License" "TinyXML|This notice may not be removed")
    split_case("${row}" lib text)
    file(READ ${ROOT}/${DOC_DIR}/licenses/${lib}.txt licence)
    expect_in("${licence}" "${lib}.txt" "${text}")
  endforeach()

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
  string(REGEX MATCHALL "[0-9]+" parts "${VERSION}.0.0.0")
  list(SUBLIST parts 0 4 parts)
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
              "FileVersion=${VERSION}\n" "InternalName=${stem}\n" "OriginalFilename=${name}\n"
              "ProductName=${PRODUCT}\n" "ProductVersion=${VERSION}\n")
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
    expect_in("${out}" "ktverify ${name}" "trace: file signature verified by file." "accepted by file")
  endforeach()
else()
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()
