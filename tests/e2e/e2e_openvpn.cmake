# The whole road of a connection: the client's controller and callback
# listener, the real command service and the real OpenVPN as client and as
# server, inside private network and mount namespaces (run-in-netns.sh). One
# CTest entry per program; the wrapper answers 77 (skipped) without root or
# namespaces, and so does a program whose every case skipped.
add_library(ksv_e2e_bed STATIC ${CMAKE_CURRENT_LIST_DIR}/e2e_bed.cpp)
target_link_libraries(ksv_e2e_bed PUBLIC ksv_test_main ksv_service)
target_include_directories(ksv_e2e_bed PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)

add_executable(test_e2e_openvpn ${CMAKE_CURRENT_LIST_DIR}/test_e2e_openvpn.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/../service/service_fixture.cpp)
target_link_libraries(test_e2e_openvpn PRIVATE ksv_e2e_bed ksv_test_main ksv_controller
                                               ksv_listener ksv_service ksv_settings
                                               OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(test_e2e_openvpn PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(test_e2e_openvpn kestrova-vpn-service)
add_test(NAME e2e_openvpn
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run-in-netns.sh $<TARGET_FILE:test_e2e_openvpn>)
# Ports, /var/lib/ksvc and /var/log/KestrovaVPNS are the namespaces' own; the
# lock of port 5006 still keeps the suites that start the real service from
# ending each other's OpenVPN processes through the process list.
set_tests_properties(e2e_openvpn PROPERTIES
                     LABELS "e2e;openvpn;root;netns"
                     SKIP_RETURN_CODE 77
                     TIMEOUT 600
                     ENVIRONMENT "KSV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
                     RESOURCE_LOCK port5006)
