ksv_add_test(test_https_server
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_https_server.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/../service/service_fixture.cpp
             LIBS ksv_listener OpenSSL::SSL OpenSSL::Crypto
             LABELS threads LOCKS port15395 port5006 port5005)
target_compile_definitions(test_https_server PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
