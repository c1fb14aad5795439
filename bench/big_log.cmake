# A very large OpenVPN log until "Status:Connected", against grep over the same file.
if(KSV_BUILD_CLIENT)
  add_executable(bench_big_log ${CMAKE_CURRENT_LIST_DIR}/bench_big_log.cpp)
  target_link_libraries(bench_big_log PRIVATE ksv_bench_window)
endif()
