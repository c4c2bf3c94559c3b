# The logger's event-log message table (kt/tpeloractrl_messages.mc), compiled
# by the message compiler into kt/ of the build tree: its header gives the
# event and category ids to the logger that reports them and to pelorahost,
# which checks that a DLL renders them; its .rc and .bin are the resource
# the plug-in DLL carries for the logger. Made here, before kt, so that every
# target can depend on it: targets that need the ids link tpelora_messages.
find_program(TPELORA_WINDMC NAMES i686-w64-mingw32-windmc REQUIRED)
set(TPELORA_MESSAGES_SOURCE ${PROJECT_SOURCE_DIR}/kt/tpeloractrl_messages.mc)
set(TPELORA_MESSAGES_DIR ${CMAKE_BINARY_DIR}/kt/messages)
set(TPELORA_MESSAGES_RC ${TPELORA_MESSAGES_DIR}/tpeloractrl_messages.rc)
set(TPELORA_MESSAGES_BIN ${TPELORA_MESSAGES_DIR}/tpeloractrl_messages_MSG00409.bin)
set(TPELORA_MESSAGES_HEADER ${TPELORA_MESSAGES_DIR}/tpeloractrl_messages.h)
add_custom_command(OUTPUT ${TPELORA_MESSAGES_RC} ${TPELORA_MESSAGES_BIN} ${TPELORA_MESSAGES_HEADER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TPELORA_MESSAGES_DIR}
  COMMAND ${TPELORA_WINDMC} -b -h ${TPELORA_MESSAGES_DIR} -r ${TPELORA_MESSAGES_DIR} ${TPELORA_MESSAGES_SOURCE}
  DEPENDS ${TPELORA_MESSAGES_SOURCE}
  COMMENT "Message table tpeloractrl_messages.mc" VERBATIM)
add_custom_target(tpelora_messages_files
  DEPENDS ${TPELORA_MESSAGES_RC} ${TPELORA_MESSAGES_BIN} ${TPELORA_MESSAGES_HEADER})
# An interface library's dependencies are followed by whatever links it, so
# the files exist before any of its users compiles.
add_library(tpelora_messages INTERFACE)
target_include_directories(tpelora_messages INTERFACE ${TPELORA_MESSAGES_DIR})
add_dependencies(tpelora_messages tpelora_messages_files)
