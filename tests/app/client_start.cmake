if(KSV_BUILD_CLIENT)
  ksv_add_test(test_client_start SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_start.cpp
               LIBS ksv_app_client LABELS qt)
  add_dependencies(test_client_start kestrova-vpn-client)
endif()
