# The Linux up/down script (scripts/linux.sh) in a private mount namespace.
ksv_add_test(test_linux_script SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_linux_script.cpp
             LABELS root)
target_compile_definitions(test_linux_script PRIVATE KSV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
