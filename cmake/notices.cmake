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
