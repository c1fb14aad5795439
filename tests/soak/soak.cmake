# Soak tests (ctest -L load): bounded counts, loopback only. The request
# counts are set by KSV_SOAK_SERVICE_REQUESTS (default 20,000) and
# KSV_SOAK_LISTENER_REQUESTS (default 20,000), the senders by KSV_SOAK_SENDERS.
add_library(ksv_soak_support STATIC ${CMAKE_CURRENT_LIST_DIR}/soak_support.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/../service/service_fixture.cpp)
target_link_libraries(ksv_soak_support PUBLIC ksv_test_main ksv_service OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(ksv_soak_support PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# The real command service program, mixed requests (port 5006).
ksv_add_test(test_soak_service
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_soak_service.cpp
             LIBS ksv_soak_support ksv_service ksv_settings
             LABELS "root;load" LOCKS port5006)
add_dependencies(test_soak_service kestrova-vpn-service)

# The client's callback listener in this process, mixed calls.
ksv_add_test(test_soak_listener
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_soak_listener.cpp
             LIBS ksv_soak_support ksv_listener
             LABELS load)

# Faults: OpenVPN's log removed and truncated under the monitors, the settings
# file corrupted, read-only or on a full disk, the secure directory's disk
# full under the real service (port 5006; the disk faults need root).
ksv_add_test(test_soak_faults
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_soak_faults.cpp
             LIBS ksv_soak_support ksv_controller ksv_service ksv_settings
             LABELS "root;load" LOCKS port5006)
add_dependencies(test_soak_faults kestrova-vpn-service)
