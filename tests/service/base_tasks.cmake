ksv_add_test(test_base_tasks SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_base_tasks.cpp
             LIBS ksv_service)
ksv_add_test(test_connect_task SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_connect_task.cpp
             LIBS ksv_service LABELS root)
