ksv_add_test(test_profile_markers SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_profile_markers.cpp
             LIBS ksv_settings)
