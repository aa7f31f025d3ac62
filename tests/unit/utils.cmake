orvxia_test(utils_test SOURCES ${TEST_DIR}/utils_test.cpp LIBS orvxia_utils orvxia_test_support)
