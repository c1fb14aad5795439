# The interface suites: real widgets on the offscreen platform.
set(KSV_UI_TEST_LIBS ksv_ui Qt5::Test)
ksv_add_test(test_main_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_main_window.cpp
             LIBS ${KSV_UI_TEST_LIBS} LABELS qt threads)
ksv_add_test(test_profile_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_profile_list.cpp
             LIBS ${KSV_UI_TEST_LIBS} LABELS qt)
ksv_add_test(test_connect_button SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_connect_button.cpp
             LIBS ${KSV_UI_TEST_LIBS} LABELS qt threads)
ksv_add_test(test_settings_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_window.cpp
             LIBS ${KSV_UI_TEST_LIBS} LABELS qt)
ksv_add_test(test_ui_threads SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ui_threads.cpp
             LIBS ${KSV_UI_TEST_LIBS} LABELS qt threads)
# The same widgets against the real command service, listener and OpenVPN.
ksv_add_test(test_connect_service
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_connect_service.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/../service/service_fixture.cpp
             LIBS ${KSV_UI_TEST_LIBS} OpenSSL::SSL OpenSSL::Crypto
             LABELS qt openvpn LOCKS port15395 port5006)
target_compile_definitions(test_connect_service PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(test_connect_service kestrova-vpn-service)
ksv_add_test(test_images SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_images.cpp
             LIBS ${KSV_UI_TEST_LIBS} LABELS qt)
