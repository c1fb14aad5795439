ksv_add_test(test_connection_state SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_connection_state.cpp
             LIBS ksv_controller LABELS threads)
ksv_add_test(test_log_monitor SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_log_monitor.cpp
             LIBS ksv_controller LABELS threads)
ksv_add_test(test_saml_flow SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_saml_flow.cpp
             LIBS ksv_controller LABELS threads)
ksv_add_test(test_process_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_process_probe.cpp
             LIBS ksv_controller)
ksv_add_test(test_saml_handler SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_saml_handler.cpp
             LIBS ksv_controller LABELS threads)
