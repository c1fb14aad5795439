ksv_add_test(test_https_server
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_https_server.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/../service/service_fixture.cpp
             LIBS ksv_listener OpenSSL::SSL OpenSSL::Crypto
             LABELS threads LOCKS port15395 port5006 port5005)
target_compile_definitions(test_https_server PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Load test: another user's flood of idle and half-sent connections against
# the listener while legitimate callbacks keep coming (10 s, loopback only).
add_executable(listener_flood ${CMAKE_CURRENT_LIST_DIR}/listener_flood.cpp)
ksv_add_test(test_listener_load
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_listener_load.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/../service/service_fixture.cpp
             LIBS ksv_listener OpenSSL::SSL OpenSSL::Crypto
             LABELS load)
target_compile_definitions(test_listener_load PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(test_listener_load listener_flood)
