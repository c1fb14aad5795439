# Certificate working files, roles' folders, deletion routes, the editor launch.
ksv_add_test(test_file_utils
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_file_utils.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/../service/service_fixture.cpp
             LIBS ksv_settings ksv_service OpenSSL::SSL OpenSSL::Crypto
             LABELS threads)
target_compile_definitions(test_file_utils PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
