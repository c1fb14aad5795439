ksv_add_test(test_log_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_log_text.cpp LIBS ksv_service)
