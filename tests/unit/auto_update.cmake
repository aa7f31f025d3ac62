orvxia_test(auto_update_test SOURCES ${TEST_DIR}/auto_update_test.cpp LIBS orvxia_auto_update orvxia_test_support)
