orvxia_test(change_set_test SOURCES ${TEST_DIR}/change_set_test.cpp LIBS orvxia_sync)
