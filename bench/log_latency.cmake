# From a line written to OpenVPN's log to the window's status, against a
# plain watcher of the same log.
if(KSV_BUILD_CLIENT)
  add_executable(bench_log_latency ${CMAKE_CURRENT_LIST_DIR}/bench_log_latency.cpp)
  target_link_libraries(bench_log_latency PRIVATE ksv_bench_window)
endif()
