# The real command service program on loopback port 5006.
ksv_add_test(test_command_server
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_command_server.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/service_fixture.cpp
             LIBS ksv_service ksv_settings OpenSSL::SSL OpenSSL::Crypto
             LABELS threads LOCKS port5006)
target_compile_definitions(test_command_server PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(test_command_server kestrova-vpn-service)
