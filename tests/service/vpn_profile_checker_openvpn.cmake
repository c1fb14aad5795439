# Needs the real /usr/sbin/openvpn (it only reads profiles; no tunnel, no network).
ksv_add_test(test_vpn_profile_checker_openvpn
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vpn_profile_checker_openvpn.cpp
             LIBS ksv_service
             LABELS openvpn)
