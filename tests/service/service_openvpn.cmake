# The real service program with the real OpenVPN (/usr/sbin/openvpn): racing
# connects, per-connection credentials, stopping only its own OpenVPN, the
# OpenVPN log's mode. OpenVPN only sends UDP to 127.0.0.1 (nothing answers).
# When an OpenVPN ends, the service calls the client's listener port back.
add_library(ksv_test_marker_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/marker_plugin/marker_plugin.cpp)
target_link_libraries(ksv_test_marker_plugin PRIVATE ${CMAKE_DL_LIBS})
# The service's OpenVPN ends with a disconnect callback to port 15395: no
# other test may listen there meanwhile.
ksv_add_test(test_service_openvpn
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_service_openvpn.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/service_fixture.cpp
             LIBS ksv_service ksv_settings OpenSSL::SSL OpenSSL::Crypto
             LABELS "root;openvpn" LOCKS port5006 port15395)
target_compile_definitions(test_service_openvpn PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           KSV_MARKER_PLUGIN="$<TARGET_FILE:ksv_test_marker_plugin>")
add_dependencies(test_service_openvpn kestrova-vpn-service ksv_test_marker_plugin)
