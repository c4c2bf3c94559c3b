# Run last by the installation of the release component (install(SCRIPT),
# deferred to the end of the top-level directory): the release's folder gets
# SHA256SUMS, one "HASH  PATH" line in sha256sum's format for every file the
# installation wrote (paths relative to the folder, '/'-separated, sorted),
# so an unpacked release checks with `sha256sum -c SHA256SUMS` (on Windows,
# against `Get-FileHash`). The symbols get none. CPack zips it with the rest.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(files)
foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  file(RELATIVE_PATH rel "${root}" "${f}")
  if(NOT rel MATCHES "^\\.\\./" AND NOT rel STREQUAL "SHA256SUMS")
    list(APPEND files "${rel}")
  endif()
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "SHA256SUMS: the installation into ${root} wrote no file")
endif()
set(sums "")
foreach(f IN LISTS files)
  file(SHA256 "${root}/${f}" hash)
  string(APPEND sums "${hash}  ${f}\n")
endforeach()
file(WRITE "${root}/SHA256SUMS" "${sums}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${root}/SHA256SUMS")
