# Request latency of the command service against a bare mutual-TLS handshake.
add_executable(bench_command_latency ${CMAKE_CURRENT_LIST_DIR}/bench_command_latency.cpp)
target_link_libraries(bench_command_latency PRIVATE benchmark::benchmark ksv_bench_support
                      ksv_service ksv_settings OpenSSL::SSL OpenSSL::Crypto)
add_dependencies(bench_command_latency kestrova-vpn-service)
