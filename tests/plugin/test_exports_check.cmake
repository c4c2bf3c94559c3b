cmake_minimum_required(VERSION 3.20)
# Checks the built DLL's export and import tables on the build host:
#   cmake -DOBJDUMP=... -DDLL=... -P test_exports_check.cmake
# The host links the exports by these names only; anything more would be an
# interface of its own. Imports must be operating-system DLLs: a runtime DLL
# (libstdc++, libgcc, winpthread) would not be present beside a host.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed: ${rc}")
endif()

string(REPLACE "\n" ";" lines "${dump}")
set(in_names FALSE)
set(exports)
set(imports)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(in_names)
    set(in_names FALSE)
  endif()
  if(line MATCHES "^\tDLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(expected
  "??0Plugin@@QAE@ABV0@@Z"
  "??0Plugin@@QAE@XZ"
  "??1Plugin@@UAE@XZ"
  "??4Plugin@@QAEAAV0@ABV0@@Z"
  "??_7Plugin@@6B@"
  CreatePlugin
  DisposePlugin
  GetAvailableInterfaces)
list(SORT exports)
list(SORT expected)
if(NOT exports STREQUAL expected)
  message(FATAL_ERROR "exports differ\n  got:      ${exports}\n  expected: ${expected}")
endif()

set(os_dlls ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL USER32.DLL CRYPT32.DLL WINTRUST.DLL SHELL32.DLL OLE32.DLL
            SHLWAPI.DLL WS2_32.DLL NTDLL.DLL VERSION.DLL BCRYPT.DLL)
if(NOT imports)
  message(FATAL_ERROR "no import table found")
endif()
foreach(dll IN LISTS imports)
  string(TOUPPER "${dll}" upper)
  if(NOT upper IN_LIST os_dlls)
    message(FATAL_ERROR "imports ${dll}, which is not an operating-system DLL (imports: ${imports})")
  endif()
endforeach()
message(STATUS "exports: ${exports}")
message(STATUS "imports: ${imports}")
