# The macOS reachability checker through the platform value and a scripted host system.
ksv_add_test(test_reachability SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_reachability.cpp
             LIBS ksv_reachability LABELS threads)
