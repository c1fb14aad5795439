# The demo: the profile tool on its own, the demo server inside a private
# network namespace (root; the wrapper answers 77, skipped, without it).
# The DemoServer cases run only through demo_server below.
ksv_add_test(test_demo_profile_tool SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_demo.cpp
             LIBS ksv_settings FILTER "-DemoServer.*")
target_compile_definitions(test_demo_profile_tool PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(test_demo_profile_tool kestrova-vpn-profile kestrova-vpn-service)
add_test(NAME demo_server
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/run-in-netns.sh
                 $<TARGET_FILE:test_demo_profile_tool> --gtest_filter=DemoServer.*)
set_tests_properties(demo_server PROPERTIES
                     LABELS "openvpn;root;netns"
                     SKIP_RETURN_CODE 77
                     TIMEOUT 300
                     ENVIRONMENT "KSV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
