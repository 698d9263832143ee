# The device description, its device identifier (SHA-256 over the hardware address or a
# configured command) and the hardware-address lookup.
add_library(vantrel_serverinfo STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MacAddress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServerInfo.cpp)
target_link_libraries(vantrel_serverinfo PUBLIC vantrel_common vantrel_proto vantrel_mbedtls)
# GCC 12 reports a false -Wmaybe-uninitialized inside <regex> under the sanitizers.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ServerInfo.cpp PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
