# The whole road of a connection: the client's controller and callback
# listener, the real command service and the real OpenVPN as client and as
# server, all inside a private network namespace (run-in-netns.sh). One CTest
# entry for the program; the wrapper answers 77 (skipped) without root or
# network namespaces.
add_executable(test_e2e_openvpn ${CMAKE_CURRENT_LIST_DIR}/test_e2e_openvpn.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/../service/service_fixture.cpp)
target_link_libraries(test_e2e_openvpn PRIVATE ksv_test_main ksv_controller ksv_listener
                                               ksv_service ksv_settings OpenSSL::SSL
                                               OpenSSL::Crypto)
target_compile_definitions(test_e2e_openvpn PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(test_e2e_openvpn kestrova-vpn-service)
add_test(NAME e2e_openvpn
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run-in-netns.sh $<TARGET_FILE:test_e2e_openvpn>)
# The ports live in the namespace, but the real service still uses the host's
# secure configuration folder (/var/lib/ksvc), which it sweeps at start: the
# lock of port 5006, held by every suite that starts the real service, keeps
# them apart.
set_tests_properties(e2e_openvpn PROPERTIES
                     LABELS "e2e;openvpn;root;netns"
                     SKIP_RETURN_CODE 77
                     TIMEOUT 600
                     ENVIRONMENT "KSV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
                     RESOURCE_LOCK port5006)
