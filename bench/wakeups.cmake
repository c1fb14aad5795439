# Wakeups of the idle and the connected client and service, against a bare
# Qt program and bare OpenVPN (scripts/bench-wakeups.sh runs it).
if(KSV_BUILD_CLIENT)
  add_executable(bench_wakeups ${CMAKE_CURRENT_LIST_DIR}/bench_wakeups.cpp)
  target_link_libraries(bench_wakeups PRIVATE ksv_bench_support)
  add_dependencies(bench_wakeups kestrova-vpn-service kestrova-vpn-client bare_qt_tray)
endif()
