# The engine's standard-input dispatch loop and the variable expansion of configured
# commands (shared by the engine and the capture daemon).
add_library(vantrel_engine_utils STATIC
  ${CMAKE_CURRENT_LIST_DIR}/DispatchLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ExpandVariables.cpp
)
target_link_libraries(vantrel_engine_utils PUBLIC vantrel_common)
# GCC 12 reports a false -Wmaybe-uninitialized inside <regex> under the sanitizers.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ExpandVariables.cpp PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
