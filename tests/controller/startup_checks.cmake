# Start-up checks against the real command service program and the real listener.
ksv_add_test(test_startup_checks
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_startup_checks.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/../service/service_fixture.cpp
             LIBS ksv_controller OpenSSL::SSL OpenSSL::Crypto
             LABELS threads LOCKS port15395 port5006 port5005)
target_compile_definitions(test_startup_checks PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(test_startup_checks kestrova-vpn-service)
