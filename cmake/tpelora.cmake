# The project's CMake helpers: one family, one prefix. Every target of the
# cross build is made by one of them, so that it gets the build rules below;
# the top-level CMakeLists.txt ends with tpelora_check_build_rules(), which
# stops the configuration when a target was made another way.
#
#   tpelora_add_library(NAME [STATIC|SHARED|OBJECT] SOURCES...)
#   tpelora_add_executable(NAME SOURCES...)
#       add_library()/add_executable() with the build rules: the Windows 7
#       API level, -Wall -Wextra -Werror, the stack protector, and for what
#       is linked the C and C++ runtimes (and winpthread) linked statically,
#       ASLR and DEP, so that every PE file imports operating-system DLLs only;
#       the headers' OS and subsystem version 6.1 and NO_SEH; programs are
#       large-address-aware.
#   tpelora_publisher(TARGET)
#       compiles TARGET with the settings KT_PUBLISHER_NAME and
#       KT_DEFAULT_KILLDATE as the macros of those names.
#   tpelora_strip_commands(OUT_VAR IN STRIPPED DEBUG)
#       the custom-command steps that split IN's symbols into DEBUG and write
#       STRIPPED with a debug link to it.
#   tpelora_ship(TARGET DESCRIPTION)
#       version resource (a program's manifest with it), PDB, stripped
#       and signed in place, installed and
#       listed for the package tests (the settings of cmake/crypto.cmake and
#       cmake/release.cmake).
#   tpelora_test(NAME SOURCES... [LIBS ...] [EVENTLOG] [LOCKS ...]
#                [FIXTURES ...] [SUITES ...] [TIMEOUT s])
#       a GoogleTest program run under Wine (tests/).
#   tpelora_script_test(NAME COMMAND ARGS... [REQUIRES FIXTURES...]
#                       [SETUP FIXTURE] [CLEANUP FIXTURE] [LOCKS ...]
#                       [TIMEOUT s] [PROPERTIES NAME VALUE...])
#       a test that runs a script or program (add_test) with its fixtures
#       (FIXTURES_REQUIRED, _SETUP, _CLEANUP), resource locks, timeout and
#       any other properties; an empty argument of the command is kept.
#   tpelora_test_root(NAME CERT MADE_BY)
#       the CTest fixture NAME_roots: CERT (made by the fixture MADE_BY)
#       trusted in the Wine prefix by kttrust while the tests that need it
#       run (NAME.roots), and no longer afterwards (NAME.roots_removed).
#   tpelora_test_volume(TARGET FIXTURE LETTER SIZE)
#       the CTest fixture FIXTURE: a SIZE tmpfs of TARGET's own mounted as
#       drive LETTER: of the prefix around its tests (FIXTURE.setup,
#       FIXTURE.cleanup; tests/support/volume.sh), and the macros
#       KT_VOLUME_DRIVE and KT_VOLUME_CTRL that tests/support/
#       volume_fixture.h reads. TARGET's tests name FIXTURE in FIXTURES.
#   tpelora_bench(NAME SOURCES...)
#       a benchmark, built with the target `benchmarks` (bench/).
#
# Names: functions and project-wide variables begin with tpelora_/TPELORA_;
# variables of one directory are lower-case and unprefixed. The cache
# settings the README documents keep their names (KT_SIGN_*,
# KT_LOG_PUBLIC_KEY, KT_PUBLISHER_NAME, KT_DEFAULT_KILLDATE, TPELORA_*).

# Shared by tpelora_add_library() and tpelora_add_executable(). Link options
# reach only what is linked (executables and DLLs), not archives.
function(tpelora_build_rules target)
  target_compile_definitions(${target} PRIVATE _WIN32_WINNT=0x0601 WINVER=0x0601 __USE_MINGW_ANSI_STDIO=0)
  # Hardening of every PE file: the stack protector (libssp, linked
  # statically as the rest), ASLR and DEP. binutils 2.40 sets the last two by
  # default and then keeps the relocations ASLR needs; they are asked for
  # explicitly so that no linker quietly gives a file without them.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Werror -fstack-protector-strong>)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
                      -fstack-protector-strong -Wl,--dynamicbase -Wl,--nxcompat)
  # The headers say what the files need, Windows 7 (6.1: GetTickCount64 and
  # the rest of the API level above), not the linker's default 4.0.
  target_link_options(${target} PRIVATE -Wl,--major-os-version,6 -Wl,--minor-os-version,1
                      -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1)
  # No code of ours or of the runtimes registers a frame-based exception
  # handler on i686 (g++ unwinds by DWARF tables; release.scanner checks
  # that nothing touches the handler chain in FS:[0]), so every file says
  # so (IMAGE_DLLCHARACTERISTICS_NO_SEH): the loader then refuses any
  # handler in it, the guarantee a SafeSEH table gives. GNU ld makes no
  # SafeSEH table and no Control Flow Guard (README, "Binary policy").
  target_link_options(${target} PRIVATE -Wl,--no-seh)
  set_property(TARGET ${target} PROPERTY TPELORA_BUILD_RULES ON)
endfunction()

function(tpelora_add_library name)
  add_library(${name} ${ARGN})
  tpelora_build_rules(${name})
endfunction()

function(tpelora_add_executable name)
  add_executable(${name} ${ARGN})
  tpelora_build_rules(${name})
  # A 32-bit program may use up to 4 GB of address space on 64-bit Windows
  # (none of our code keeps flags in a pointer's top bit).
  target_link_options(${name} PRIVATE -Wl,--large-address-aware)
endfunction()

# Every compiled target of the project was made by the helpers above.
function(tpelora_check_build_rules)
  set(dirs "${PROJECT_SOURCE_DIR}")
  set(missing)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(ruled ${t} TPELORA_BUILD_RULES)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" AND NOT ruled)
        list(APPEND missing ${t})
      endif()
    endforeach()
  endwhile()
  if(missing)
    message(FATAL_ERROR "made without tpelora_add_library/tpelora_add_executable (no warnings-as-errors, "
                        "hardening or static runtimes): ${missing}")
  endif()
endfunction()

# The maker's publisher name (the display name of its code-signing
# certificate) and the kill date: the signature check takes the maker's files
# only with that signer and a time stamp no older than that date.
set(KT_PUBLISHER_NAME "Corvex Inc." CACHE STRING "the maker's publisher name (code-signing certificate display name)")
set(KT_DEFAULT_KILLDATE 1577836800 CACHE STRING "earliest time stamp accepted on the maker's files, seconds since 1970 UTC (default 2020-01-01)")
# The time-stamping authorities whose stamps count on the maker's files
# (README, "Trust"): ";"-separated, each the issuer of the authority's
# certificate as X.500 text or that certificate's SHA-256 thumbprint; empty,
# any authority that chains to a trusted root.
set(KT_ACCEPTED_TSA "" CACHE STRING "time-stamping authorities accepted on the maker's files: issuer names or SHA-256 thumbprints, separated by ';' (empty: any trusted)")
if(KT_ACCEPTED_TSA MATCHES "[\"\\]")
  message(FATAL_ERROR "KT_ACCEPTED_TSA must not contain quotes or backslashes")
endif()
if(NOT KT_DEFAULT_KILLDATE MATCHES "^[0-9]+$" OR KT_PUBLISHER_NAME STREQUAL "")
  message(FATAL_ERROR "KT_DEFAULT_KILLDATE must be seconds since 1970 and KT_PUBLISHER_NAME must not be empty")
endif()

function(tpelora_publisher target)
  target_compile_definitions(${target} PRIVATE "KT_PUBLISHER_NAME=\"${KT_PUBLISHER_NAME}\""
                             "KT_DEFAULT_KILLDATE=${KT_DEFAULT_KILLDATE}ULL"
                             "KT_ACCEPTED_TSA=\"${KT_ACCEPTED_TSA}\"")
endfunction()

# Keeps IN's debug information and symbol table in DEBUG and writes STRIPPED
# without them but with a debug link (DEBUG's name and CRC), by which gdb and
# addr2line find the symbols. Stripping comes before signing: a signature
# covers the bytes of the file as it ships.
function(tpelora_strip_commands out in stripped debug)
  set(${out}
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug "${in}" "${debug}"
      COMMAND ${CMAKE_OBJCOPY} --strip-all "--add-gnu-debuglink=${debug}" "${in}" "${stripped}"
      PARENT_SCOPE)
endfunction()

# A resource string literal: quotes double.
function(tpelora_rc_string out text)
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# TARGET (an executable or the DLL) gets its version resource and a PDB;
# right after it is linked its symbols go to FILE.debug beside it, the file
# is stripped in place and then signed in place. It is installed in bin/,
# FILE.debug and the PDB in the symbols package. Working in place keeps one
# file: the tests run exactly what ships, and a rebuild strips and signs
# again. A change of the signing settings relinks (LINK_DEPENDS), so the file
# is never left with the old signature.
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
  set(TPELORA_RC_MANIFEST "")
  if(NOT type STREQUAL "SHARED_LIBRARY")
    set(TPELORA_MANIFEST_NAME "${TPELORA_COMPANY}.tpeloractrl.${name}")
    string(REGEX REPLACE "[^A-Za-z0-9.]" "" TPELORA_MANIFEST_NAME "${TPELORA_MANIFEST_NAME}")
    set(manifest "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/program.manifest.in" "${manifest}" @ONLY)
    set(TPELORA_RC_MANIFEST "1 24 \"${manifest}\"")
    set_property(SOURCE "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc" APPEND PROPERTY OBJECT_DEPENDS "${manifest}")
  endif()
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
  # For THIRD-PARTY.md (cmake/notices.cmake): what each file links.
  set_property(GLOBAL APPEND PROPERTY TPELORA_SHIPPED_TARGETS "${TPELORA_RC_FILENAME}|${target}")
endfunction()

# A test program linked with test_support and gtest_main, run under Wine
# (TPELORA_WINE_RUN, which tests/CMakeLists.txt sets) in its binary folder.
#   EVENTLOG  runs with Wine's event-log trace captured for read-back
#   LOCKS     CTest resource locks (services of one name must not be driven at once)
#   FIXTURES  the CTest fixtures it needs beside the Wine prefix
#   SUITES    each named GoogleTest suite runs as a test of its own,
#             NAME.SUITE (for a program whose suites need different states
#             of the process); NAME.suites fails when a suite of the program
#             is not named
function(tpelora_test name)
  cmake_parse_arguments(T "EVENTLOG" "TIMEOUT" "SOURCES;LIBS;LOCKS;FIXTURES;SUITES" ${ARGN})
  tpelora_add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE test_support GTest::gtest_main ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(fixtures wine ${T_FIXTURES})
  list(REMOVE_DUPLICATES fixtures)
  set(tests)
  if(T_SUITES)
    set(covered)
    foreach(suite IN LISTS T_SUITES)
      add_test(NAME ${name}.${suite} COMMAND ${name} --gtest_filter=${suite}.*
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      list(APPEND tests ${name}.${suite})
      list(APPEND covered "${suite}.*")
    endforeach()
    list(JOIN covered ":" covered)
    add_test(NAME ${name}.suites COMMAND ${name} --gtest_list_tests --gtest_filter=-${covered})
    set_tests_properties(${name}.suites PROPERTIES FIXTURES_REQUIRED wine
                         FAIL_REGULAR_EXPRESSION "[A-Za-z0-9_]+\\.[\r\n]+  [A-Za-z0-9_]")
  elseif(T_EVENTLOG)
    add_test(NAME ${name}
             COMMAND ${TPELORA_WINE_RUN} --eventlog ${CMAKE_CURRENT_BINARY_DIR}/${name}.events $<TARGET_FILE:${name}>
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(tests ${name})
  else()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED "${fixtures}" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "KT_TEST_NAME=${name}")
  if(T_LOCKS)
    set_tests_properties(${tests} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
endfunction()

function(tpelora_script_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "SETUP;CLEANUP;TIMEOUT" "COMMAND;REQUIRES;LOCKS;PROPERTIES")
  # Bracket-quoted one by one, so that an empty argument (a setting left
  # empty) keeps its place in the command.
  set(command)
  foreach(arg IN LISTS T_COMMAND)
    string(APPEND command " [==[${arg}]==]")
  endforeach()
  cmake_language(EVAL CODE "add_test(NAME [==[${name}]==] COMMAND ${command})")
  foreach(pair IN ITEMS REQUIRES:FIXTURES_REQUIRED SETUP:FIXTURES_SETUP CLEANUP:FIXTURES_CLEANUP
                        LOCKS:RESOURCE_LOCK TIMEOUT:TIMEOUT)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 option)
    list(GET pair 1 property)
    if(DEFINED T_${option})
      set_tests_properties(${name} PROPERTIES ${property} "${T_${option}}")
    endif()
  endforeach()
  if(T_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${T_PROPERTIES})
  endif()
endfunction()

function(tpelora_test_root name cert made_by)
  add_test(NAME ${name}.roots COMMAND ${TPELORA_WINE_RUN} $<TARGET_FILE:kttrust> add ${cert})
  set_tests_properties(${name}.roots PROPERTIES FIXTURES_SETUP ${name}_roots FIXTURES_REQUIRED "wine;${made_by}"
                       TIMEOUT 120)
  add_test(NAME ${name}.roots_removed COMMAND ${TPELORA_WINE_RUN} $<TARGET_FILE:kttrust> remove ${cert})
  set_tests_properties(${name}.roots_removed PROPERTIES FIXTURES_CLEANUP ${name}_roots FIXTURES_REQUIRED wine
                       TIMEOUT 120)
endfunction()

function(tpelora_test_volume target fixture letter size)
  set(mount ${CMAKE_CURRENT_BINARY_DIR}/${fixture}.mnt)
  set(ctrl ${CMAKE_CURRENT_BINARY_DIR}/${fixture}.ctl)
  foreach(step IN ITEMS setup cleanup)
    add_test(NAME ${fixture}.${step}
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/volume.sh ${step} ${mount} ${TPELORA_WINE_PREFIX}
                     ${letter} ${size} ${ctrl})
  endforeach()
  set_tests_properties(${fixture}.setup PROPERTIES FIXTURES_SETUP ${fixture} FIXTURES_REQUIRED wine TIMEOUT 60)
  set_tests_properties(${fixture}.cleanup PROPERTIES FIXTURES_CLEANUP ${fixture} TIMEOUT 60)
  string(TOUPPER ${letter} drive)
  target_compile_definitions(${target} PRIVATE "KT_VOLUME_CTRL=\"${ctrl}\"" "KT_VOLUME_DRIVE=\"${drive}:\"")
endfunction()

# A benchmark: built by the target `benchmarks` and run by scripts/bench.sh
# from the list TPELORA_BENCH_LIST (bench/CMakeLists.txt), in the order added.
function(tpelora_bench name)
  tpelora_add_executable(${name} ${ARGN})
  add_dependencies(benchmarks ${name})
  file(APPEND ${TPELORA_BENCH_LIST} "${name}\n")
endfunction()
