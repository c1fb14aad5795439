# What the benchmark programs share: child processes, work folders, waiting,
# medians, and the client side of a command service a benchmark started.
add_library(ksv_bench_support STATIC ${CMAKE_CURRENT_LIST_DIR}/bench_support.cpp)
target_link_libraries(ksv_bench_support PUBLIC ksv_service ksv_settings)
# This build's folders and programs are named in bench_support.cpp alone.
target_compile_definitions(ksv_bench_support PRIVATE
                           KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           KSV_SERVICE_BINARY="$<TARGET_FILE:kestrova-vpn-service>")
if(KSV_BUILD_CLIENT)
  target_compile_definitions(ksv_bench_support PRIVATE
                             KSV_CLIENT_BINARY="$<TARGET_FILE:kestrova-vpn-client>"
                             KSV_BARE_BINARY="$<TARGET_FILE:bare_qt_tray>")
endif()
# The client's window and connection in a benchmark's process over a
# stand-in command service (bench/window_harness.h).
if(KSV_BUILD_CLIENT)
  add_library(ksv_bench_window STATIC ${CMAKE_CURRENT_LIST_DIR}/window_harness.cpp)
  target_link_libraries(ksv_bench_window PUBLIC ksv_bench_support ksv_ui ksv_controller Qt5::Test)
endif()
