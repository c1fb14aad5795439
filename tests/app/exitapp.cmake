# The client's exit routine (death tests: the routine ends the process).
ksv_add_test(test_exitapp SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_exitapp.cpp
             LIBS ksv_app_exit LABELS threads)
