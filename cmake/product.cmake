# The client product this plug-in is part of. Its name is the ProductName of
# the version resources and, under the maker's folder, the folder of the
# client's files in program files and in the per-user and all-users
# application data. The code takes both folder names from kt_product.h
# (linked in as tpelora_product), scripts/install-crypto.sh from the cache.
set(TPELORA_MAKER_DIR "Corvex" CACHE INTERNAL "the maker's folder under the special folders")
set(TPELORA_PRODUCT "Corvex Tidelink Wayfarer" CACHE STRING
    "ProductName in the version resources, and the product's folder under the maker's")
# Each is one folder name: no separator, none of the characters Windows
# refuses in a name, no trailing dot or blank (and nothing a C string or a
# resource string would have to escape).
foreach(name IN ITEMS TPELORA_MAKER_DIR TPELORA_PRODUCT)
  if(NOT "${${name}}" MATCHES "^[^<>:\"/\\|?*]*[^<>:\"/\\|?*. ]$")
    message(FATAL_ERROR "${name} is \"${${name}}\": give one folder name, without <>:\"/\\|?* "
                        "and not ending in a dot or a blank")
  endif()
endforeach()
set(TPELORA_PRODUCT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/product)
configure_file(${PROJECT_SOURCE_DIR}/kt/kt_product.h.in ${TPELORA_PRODUCT_INCLUDE_DIR}/kt_product.h @ONLY)
add_library(tpelora_product INTERFACE)
target_include_directories(tpelora_product INTERFACE ${TPELORA_PRODUCT_INCLUDE_DIR})
