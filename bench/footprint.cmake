# Resident memory of the command service (idle, after many requests) and of
# the client (after start, over hours of simulated connection log).
add_executable(bench_footprint ${CMAKE_CURRENT_LIST_DIR}/bench_footprint.cpp)
target_link_libraries(bench_footprint PRIVATE ksv_bench_support ksv_service ksv_settings)
target_compile_definitions(bench_footprint PRIVATE
                           KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           KSV_SERVICE_BINARY="$<TARGET_FILE:kestrova-vpn-service>")
add_dependencies(bench_footprint kestrova-vpn-service)
if(KSV_BUILD_CLIENT)
  target_link_libraries(bench_footprint PRIVATE ksv_ui ksv_controller Qt5::Test)
  target_compile_definitions(bench_footprint PRIVATE KSV_BENCH_WITH_CLIENT
                             KSV_CLIENT_BINARY="$<TARGET_FILE:kestrova-vpn-client>")
  add_dependencies(bench_footprint kestrova-vpn-client)
endif()
