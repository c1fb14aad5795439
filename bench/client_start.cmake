# Start-up of the desktop client against a bare Qt Widgets program with a tray icon.
if(KSV_BUILD_CLIENT)
  add_executable(bare_qt_tray ${CMAKE_CURRENT_LIST_DIR}/bare_qt_tray.cpp)
  target_link_libraries(bare_qt_tray PRIVATE Qt5::Widgets)
  add_executable(bench_client_start ${CMAKE_CURRENT_LIST_DIR}/bench_client_start.cpp)
  target_link_libraries(bench_client_start PRIVATE benchmark::benchmark ksv_bench_support)
    add_dependencies(bench_client_start kestrova-vpn-service kestrova-vpn-client bare_qt_tray)
endif()
