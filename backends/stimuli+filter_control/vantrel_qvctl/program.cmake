# The daemon program: its command-line endpoint, the task state run on the main thread,
# the lock that keeps a second daemon from starting and the handler factory
# (vantrel_qvctl_program), and the executable vantrel_qvctl.
add_library(vantrel_qvctl_program STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CliEndpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TaskLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HandlerFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InstanceLock.cpp)
target_link_libraries(vantrel_qvctl_program PUBLIC vantrel_qvctl_handler vantrel_plugin_config vantrel_orpc vantrel_common)

add_executable(vantrel_qvctl ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vantrel_qvctl PRIVATE vantrel_qvctl_program vantrel_signal_utils CLI11::CLI11)
install(TARGETS vantrel_qvctl RUNTIME DESTINATION ${VANTREL_INSTALL_BINDIR})
