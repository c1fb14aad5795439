if(KSV_BUILD_CLIENT)
  # The whole client as a process, with the real command service where the
  # start-up needs one (fixed ports: the client knows no others).
  ksv_add_test(test_client_start
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_start.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/../service/service_fixture.cpp
               LIBS ksv_app_client OpenSSL::SSL OpenSSL::Crypto
               LABELS qt LOCKS port5006 port15395 port5005)
  target_compile_definitions(test_client_start PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(test_client_start kestrova-vpn-client kestrova-vpn-service)
endif()
