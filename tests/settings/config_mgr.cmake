ksv_add_test(test_config_mgr SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_config_mgr.cpp LIBS ksv_settings LABELS threads)
