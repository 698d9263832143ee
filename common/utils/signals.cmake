# The daemons' stop flag set by SIGINT and SIGTERM.
add_library(vantrel_signal_utils STATIC ${CMAKE_CURRENT_LIST_DIR}/Signals.cpp)
target_link_libraries(vantrel_signal_utils PUBLIC vantrel_common)
