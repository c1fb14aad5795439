# Resident memory of the command service (idle, after many requests) and of
# the client (after start, over hours of simulated connection log).
add_executable(bench_footprint ${CMAKE_CURRENT_LIST_DIR}/bench_footprint.cpp)
target_link_libraries(bench_footprint PRIVATE ksv_bench_support ksv_service ksv_settings)
add_dependencies(bench_footprint kestrova-vpn-service)
if(KSV_BUILD_CLIENT)
  target_link_libraries(bench_footprint PRIVATE ksv_ui ksv_controller Qt5::Test)
  target_compile_definitions(bench_footprint PRIVATE KSV_BENCH_WITH_CLIENT)
  add_dependencies(bench_footprint kestrova-vpn-client)
endif()
