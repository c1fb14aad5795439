# Load test against the real service program (about 15 s): run on its own
# with "ctest -L load". Needs root (the attacker runs as nobody).
ksv_add_test(test_service_flood
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_service_flood.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/service_fixture.cpp
             LIBS ksv_service ksv_settings OpenSSL::SSL OpenSSL::Crypto
             LABELS "root;load" LOCKS port5006)
target_compile_definitions(test_service_flood PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(test_service_flood kestrova-vpn-service)
