# The placeholder main window's error windows and status text (offscreen Qt).
ksv_add_test(test_main_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_main_window.cpp
             LIBS ksv_ui LABELS qt)
