# CPU cost of the OpenVPN log monitor over a simulated hour of a connected tunnel.
add_executable(bench_log_monitor ${CMAKE_CURRENT_LIST_DIR}/bench_log_monitor.cpp)
target_link_libraries(bench_log_monitor PRIVATE benchmark::benchmark ksv_bench_support
                      ksv_controller)
