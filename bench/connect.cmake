# Connect and disconnect through the command service against bare OpenVPN,
# on a real OpenVPN server in its own network namespace (needs root).
add_executable(bench_connect ${CMAKE_CURRENT_LIST_DIR}/bench_connect.cpp)
target_link_libraries(bench_connect PRIVATE ksv_service ksv_settings)
target_compile_definitions(bench_connect PRIVATE
                           KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           KSV_SERVICE_BINARY="$<TARGET_FILE:kestrova-vpn-service>")
add_dependencies(bench_connect kestrova-vpn-service)
