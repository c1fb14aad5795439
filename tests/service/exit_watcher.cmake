ksv_add_test(test_exit_watcher SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_exit_watcher.cpp
             LIBS ksv_service LABELS threads root LOCKS port15395)
ksv_add_test(test_openvpn_run SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_openvpn_run.cpp
             LIBS ksv_service LABELS threads root openvpn LOCKS port15395)
