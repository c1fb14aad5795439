if(KSV_BUILD_CLIENT)
  ksv_add_test(test_win_server_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_win_server_link.cpp
               LIBS ksv_app_client)
endif()
