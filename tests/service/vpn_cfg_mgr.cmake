ksv_add_test(test_vpn_cfg_mgr SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vpn_cfg_mgr.cpp
             LIBS ksv_service LABELS root)
