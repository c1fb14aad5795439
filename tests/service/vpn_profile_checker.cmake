ksv_add_test(test_vpn_profile_checker
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vpn_profile_checker.cpp
             LIBS ksv_service)
add_dependencies(test_vpn_profile_checker kestrova-vpn-service)
