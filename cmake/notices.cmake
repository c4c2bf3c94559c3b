# The notices of the third-party code linked into the shipped files, for the
# package's licenses/: taken when configuring from Debian's copyright files
# (the toolchain's installed ones under /usr/share/doc, those of the source
# packages that scripts/setup.sh keeps in the cache), never kept in the tree.
#   mingw-w64.txt    the mingw-w64 runtime (start-up code, mingwex, msvcrt
#                    glue) and winpthreads: every PE file
#   winpthreads.txt  the winpthreads part of it with the licences it names
#   GCC-runtime.txt  libgcc, libstdc++ and libssp, under the GCC Runtime
#                    Library Exception: every PE file
#   GPL-3.txt        the licence that exception is an addition to
#   TinyXML.txt      tpeloractrl.dll
#   OpenSSL.txt      tcorvexcrypto.dll
# Sets TPELORA_NOTICES_DIR, the folder that holds them in the build tree.

set(TPELORA_MINGW_COPYRIGHT "/usr/share/doc/mingw-w64-i686-dev/copyright" CACHE FILEPATH
    "the copyright file of the mingw-w64 runtime and winpthreads (Debian package mingw-w64-i686-dev)")
set(TPELORA_GCC_COPYRIGHT "/usr/share/doc/gcc-mingw-w64-i686-posix/copyright" CACHE FILEPATH
    "the copyright file of libgcc, libstdc++ and libssp (Debian package gcc-mingw-w64-i686-posix)")
set(TPELORA_GPL3_TEXT "/usr/share/common-licenses/GPL-3" CACHE FILEPATH "the text of the GNU GPL version 3")
set(TPELORA_TINYXML_LICENSE "${TPELORA_CACHE}/tinyxml-i686/copyright" CACHE FILEPATH
    "TinyXML's copyright and licence, from Debian's source package (scripts/setup.sh)")
set(TPELORA_OPENSSL_LICENSE "${TPELORA_CACHE}/openssl-i686/LICENSE.txt" CACHE FILEPATH
    "OpenSSL's licence, from Debian's source package (scripts/setup.sh)")

set(notices "mingw-w64|TPELORA_MINGW_COPYRIGHT" "GCC-runtime|TPELORA_GCC_COPYRIGHT" "GPL-3|TPELORA_GPL3_TEXT"
            "TinyXML|TPELORA_TINYXML_LICENSE" "OpenSSL|TPELORA_OPENSSL_LICENSE")
set(TPELORA_NOTICES_DIR "${CMAKE_BINARY_DIR}/licenses")
# Made afresh, so that a notice dropped here leaves no file behind.
file(REMOVE_RECURSE "${TPELORA_NOTICES_DIR}")
file(MAKE_DIRECTORY "${TPELORA_NOTICES_DIR}")
foreach(row IN LISTS notices)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 v)
  if(NOT EXISTS "${${v}}" OR IS_DIRECTORY "${${v}}")
    message(FATAL_ERROR "${v}: no file ${${v}}.\n"
                        "scripts/setup.sh installs the toolchain and keeps the cross-built libraries' licences "
                        "beside them: run `bash scripts/setup.sh` (as root).")
  endif()
  file(COPY_FILE "${${v}}" "${TPELORA_NOTICES_DIR}/${name}.txt")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${${v}}")
endforeach()

# winpthreads.txt: the paragraphs of the machine-readable mingw-w64 copyright
# file whose Files name winpthreads' sources (its tests are not linked), and
# the stand-alone licence paragraphs of the licences they name only.
# Semicolons and brackets would split or join CMake list items: they are
# held as control characters meanwhile.
file(READ "${TPELORA_MINGW_COPYRIGHT}" text)
string(ASCII 1 semicolon)
string(ASCII 2 open)
string(ASCII 3 close)
string(REPLACE ";" "${semicolon}" text "${text}")
string(REPLACE "[" "${open}" text "${text}")
string(REPLACE "]" "${close}" text "${text}")
string(REGEX REPLACE "\n([ \t]*\n)+" ";" paragraphs "${text}")
set(kept)
set(named)
foreach(p IN LISTS paragraphs)
  string(REGEX MATCH "^Files:([^\n]|\n[ \t])*" files "${p}")
  if(files MATCHES "mingw-w64-libraries/winpthreads/" AND NOT files MATCHES "tests_pthread")
    list(APPEND kept "${p}")
    # A License field without a text after it: its text is a paragraph of its own.
    if(p MATCHES "\nLicense:[ \t]*([^\n]*)(\n[^ \t]|$)")
      list(APPEND named "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES named)
foreach(p IN LISTS paragraphs)
  if(p MATCHES "^License:[ \t]*([^\n]*)\n[ \t]" AND CMAKE_MATCH_1 IN_LIST named)
    list(APPEND kept "${p}")
    list(REMOVE_ITEM named "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT kept OR named)
  message(FATAL_ERROR "${TPELORA_MINGW_COPYRIGHT}: no winpthreads paragraphs, or no text for the licences ${named}")
endif()
list(JOIN kept "\n\n" text)
string(REPLACE "${semicolon}" ";" text "${text}")
string(REPLACE "${open}" "[" text "${text}")
string(REPLACE "${close}" "]" text "${text}")
file(WRITE "${TPELORA_NOTICES_DIR}/winpthreads.txt"
     "winpthreads, linked into every PE file of this package: its paragraphs of ${TPELORA_MINGW_COPYRIGHT}\n"
     "(Debian's copyright file of mingw-w64; the whole file is mingw-w64.txt).\n\n${text}\n")

# OpenSSL's Apache licence has no copyright line of its own: the notice
# gets the one the library states in its version resource (LegalCopyright).
file(STRINGS "${TPELORA_LIBCRYPTO}" openssl_strings ENCODING UTF-16LE REGEX "^Copyright .*OpenSSL")
list(GET openssl_strings 0 openssl_copyright)
if(NOT openssl_copyright MATCHES "^Copyright [0-9]")
  message(FATAL_ERROR "${TPELORA_LIBCRYPTO}: no OpenSSL copyright line in its version resource")
endif()
file(READ "${TPELORA_OPENSSL_LICENSE}" text)
file(WRITE "${TPELORA_NOTICES_DIR}/OpenSSL.txt"
     "OpenSSL's libcrypto, linked into tcorvexcrypto.dll.\n\n${openssl_copyright}\n"
     "(the LegalCopyright of the library's version resource, as OpenSSL's build states it)\n\n"
     "Licensed under the Apache License 2.0, whose text follows (OpenSSL's LICENSE.txt).\n\n${text}")

# THIRD-PARTY.md: each third-party component linked into each shipped file,
# with the exact version and Debian revision it was built from and its
# notice. The versions come from the packages installed (the toolchain) and
# from the cache's records of what scripts/setup.sh built (BUILT,
# .built-from); written once every shipped file is known (end of the
# top-level directory).
function(tpelora_debian_version out package)
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" ${package} RESULT_VARIABLE rc OUTPUT_VARIABLE v
                  ERROR_QUIET)
  if(NOT rc EQUAL 0 OR v STREQUAL "")
    message(FATAL_ERROR "dpkg-query: the Debian package ${package} is not installed (run scripts/setup.sh)")
  endif()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

# "UPSTREAM-REVISION" of a Debian version, split at its last hyphen.
function(tpelora_split_version upstream revision version)
  string(REGEX REPLACE "^[0-9]+:" "" version "${version}")
  string(REGEX MATCH "^(.*)-([^-]+)$" m "${version}")
  if(m)
    set(${upstream} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    set(${revision} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  else()
    set(${upstream} "${version}" PARENT_SCOPE)
    set(${revision} "(none: a native package)" PARENT_SCOPE)
  endif()
endfunction()

# True when TARGET links LIB, directly or through the libraries it links.
function(tpelora_links out target lib)
  set(seen)
  set(queue ${target})
  set(found OFF)
  while(queue)
    list(POP_FRONT queue t)
    # An imported target is seen only in its own directory: matched by name.
    if(t STREQUAL lib)
      set(found ON)
      break()
    endif()
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    foreach(p IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${t} ${p})
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tpelora_write_third_party)
  tpelora_debian_version(mingw mingw-w64-i686-dev)
  tpelora_debian_version(gcc gcc-mingw-w64-i686-posix)
  tpelora_debian_version(gxx g++-mingw-w64-i686-posix)
  tpelora_debian_version(binutils binutils-mingw-w64-i686)
  tpelora_split_version(mingw_up mingw_rev "${mingw}")
  file(READ "${TPELORA_CACHE}/openssl-i686/BUILT" built)
  string(STRIP "${built}" built)
  if(NOT built MATCHES "^openssl ([^ ]+) ([^,]+), Configure (.*)$")
    message(FATAL_ERROR "${TPELORA_CACHE}/openssl-i686/BUILT: not the record scripts/setup.sh writes: ${built}")
  endif()
  set(openssl_flavour "${CMAKE_MATCH_2}")
  set(openssl_configure "${CMAKE_MATCH_3}")
  tpelora_split_version(openssl_up openssl_rev "${CMAKE_MATCH_1}")
  file(READ "${TPELORA_CACHE}/tinyxml-i686/.built-from" tinyxml_from)
  if(NOT tinyxml_from MATCHES "^tinyxml_([^ ]+)\\.dsc ")
    message(FATAL_ERROR "${TPELORA_CACHE}/tinyxml-i686/.built-from: no source package named: ${tinyxml_from}")
  endif()
  tpelora_split_version(tinyxml_up tinyxml_rev "${CMAKE_MATCH_1}")
  # GCC's Debian version is GCC's, then the cross packaging's after "+".
  string(REGEX MATCH "^([0-9.]+)-(.*)$" m "${gcc}")
  set(gcc_up "${CMAKE_MATCH_1}")
  set(gcc_rev "${CMAKE_MATCH_2}")

  set(runtime
      "| mingw-w64 runtime (start-up code, mingwex, msvcrt glue) | ${mingw_up} | ${mingw_rev} (mingw-w64-i686-dev ${mingw}) | licenses/mingw-w64.txt |"
      "| winpthreads (part of mingw-w64) | ${mingw_up} | ${mingw_rev} (mingw-w64-i686-dev ${mingw}) | licenses/winpthreads.txt |"
      "| libgcc and libssp (GCC runtime, GCC Runtime Library Exception) | GCC ${gcc_up} | ${gcc_rev} (gcc-mingw-w64-i686-posix ${gcc}) | licenses/GCC-runtime.txt, licenses/GPL-3.txt |")
  set(libstdcxx
      "| libstdc++ (GCC runtime, GCC Runtime Library Exception) | GCC ${gcc_up} | ${gcc_rev} (g++-mingw-w64-i686-posix ${gxx}) | licenses/GCC-runtime.txt, licenses/GPL-3.txt |")
  set(tinyxml
      "| TinyXML (built with TIXML_USE_STL from Debian's source package tinyxml) | ${tinyxml_up} | ${tinyxml_rev} | licenses/TinyXML.txt |")
  set(head "| component | version | Debian revision | notice |" "|---|---|---|---|")
  string(CONCAT text "# Third-party code in the shipped files\n\n"
         "Everything below is linked statically into the file it is listed under;\n"
         "nothing else is installed for it. The versions are those of the Debian 12\n"
         "packages the build used (upstream version, then Debian's revision). The\n"
         "notices are in `licenses/`. OpenSSL's code is in `tcorvexcrypto.dll` only:\n"
         "the others load it at run time through the verified loader or import it.\n")
  get_property(rows GLOBAL PROPERTY TPELORA_SHIPPED_TARGETS)
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 file)
    list(GET row 1 target)
    tpelora_links(with_tinyxml ${target} TinyXML::tinyxml)
    set(table ${head} ${runtime} ${libstdcxx})
    if(with_tinyxml)
      list(APPEND table ${tinyxml})
    endif()
    list(JOIN table "\n" table)
    string(APPEND text "\n## ${file}\n\n${table}\n")
  endforeach()
  list(JOIN head "\n" h)
  string(APPEND text "\n## tcorvexcrypto.dll\n\n"
         "OpenSSL's libcrypto, cross-built by `scripts/setup.sh` from Debian's source package\n"
         "with the same toolchain (${openssl_flavour}), and signed by this build.\n\n${h}\n"
         "| OpenSSL libcrypto | ${openssl_up} | ${openssl_rev} | licenses/OpenSSL.txt |\n"
         "| mingw-w64 runtime | ${mingw_up} | ${mingw_rev} (mingw-w64-i686-dev ${mingw}) | licenses/mingw-w64.txt |\n"
         "| libgcc and libssp (GCC runtime) | GCC ${gcc_up} | ${gcc_rev} (gcc-mingw-w64-i686-posix ${gcc}) | licenses/GCC-runtime.txt, licenses/GPL-3.txt |\n\n"
         "OpenSSL's Configure options:\n\n    ./Configure ${openssl_configure}\n\n"
         "## Toolchain (not linked)\n\n"
         "i686-w64-mingw32 GCC ${gcc_up} (gcc-mingw-w64-i686-posix ${gcc}, g++-mingw-w64-i686-posix ${gxx}), "
         "binutils-mingw-w64-i686 ${binutils}.\n")
  file(WRITE "${CMAKE_BINARY_DIR}/THIRD-PARTY.md.new" "${text}")
  configure_file("${CMAKE_BINARY_DIR}/THIRD-PARTY.md.new" "${CMAKE_BINARY_DIR}/THIRD-PARTY.md" COPYONLY)
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL tpelora_write_third_party)
install(FILES "${CMAKE_BINARY_DIR}/THIRD-PARTY.md" DESTINATION ${TPELORA_DOC_DIR})
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${TPELORA_CACHE}/openssl-i686/BUILT" "${TPELORA_CACHE}/tinyxml-i686/.built-from")
