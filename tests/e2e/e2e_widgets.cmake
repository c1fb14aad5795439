# The same road through the real widgets: a MainWindow on the offscreen
# platform clicked with QTest, the real service, listener and OpenVPN, inside
# run-in-netns.sh's namespaces.
if(KSV_BUILD_CLIENT)
  add_executable(test_e2e_widgets ${CMAKE_CURRENT_LIST_DIR}/test_e2e_widgets.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/../service/service_fixture.cpp)
  target_link_libraries(test_e2e_widgets PRIVATE ksv_e2e_bed ksv_test_main ksv_ui Qt5::Test
                                                 OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(test_e2e_widgets PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(test_e2e_widgets kestrova-vpn-service)
  add_test(NAME e2e_widgets
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run-in-netns.sh
                   $<TARGET_FILE:test_e2e_widgets>)
  set_tests_properties(e2e_widgets PROPERTIES
                       LABELS "e2e;openvpn;root;netns;qt"
                       SKIP_RETURN_CODE 77
                       TIMEOUT 600
                       ENVIRONMENT "KSV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};QT_QPA_PLATFORM=offscreen"
                       RESOURCE_LOCK port5006)
endif()
