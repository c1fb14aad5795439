# What the benchmark programs share: child processes, work folders, waiting,
# medians, and the client side of a command service a benchmark started.
add_library(ksv_bench_support STATIC ${CMAKE_CURRENT_LIST_DIR}/bench_support.cpp)
target_link_libraries(ksv_bench_support PUBLIC ksv_service ksv_settings)
