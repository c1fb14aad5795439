# Connect and disconnect through the command service (and through the
# client's window when the client is built) against bare OpenVPN, on a real
# OpenVPN server in its own network namespace (needs root).
add_executable(bench_connect ${CMAKE_CURRENT_LIST_DIR}/bench_connect.cpp)
target_link_libraries(bench_connect PRIVATE ksv_bench_support ksv_service ksv_settings)
if(KSV_BUILD_CLIENT)
  target_link_libraries(bench_connect PRIVATE ksv_ui ksv_controller ksv_listener Qt5::Test)
  target_compile_definitions(bench_connect PRIVATE KSV_BENCH_WITH_CLIENT)
endif()
add_dependencies(bench_connect kestrova-vpn-service)
