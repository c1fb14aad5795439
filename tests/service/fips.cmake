# FIPS provider activation. Built in both editions: the plain build checks the
# steps without the build flag and that nothing runs; the FIPS build (scripts/test.sh
# builds it in build/fips) checks the flag's effects end to end.
ksv_add_test(test_fips SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fips.cpp LIBS ksv_service)
