# Request latency of the command service against a bare mutual-TLS handshake.
add_executable(bench_command_latency ${CMAKE_CURRENT_LIST_DIR}/bench_command_latency.cpp)
target_link_libraries(bench_command_latency PRIVATE benchmark::benchmark ksv_bench_support
                      ksv_service ksv_settings OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(bench_command_latency PRIVATE
                           KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           KSV_SERVICE_BINARY="$<TARGET_FILE:kestrova-vpn-service>")
add_dependencies(bench_command_latency kestrova-vpn-service)
