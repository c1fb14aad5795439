ksv_add_test(test_proc SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_proc.cpp
             LIBS ksv_service LABELS threads LOCKS port15395)
