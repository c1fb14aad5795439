# The Windows preparations through the platform value and a scripted host system.
ksv_add_test(test_win_network_settings
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_win_network_settings.cpp
             LIBS ksv_service)
