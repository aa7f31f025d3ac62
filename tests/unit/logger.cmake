orvxia_test(logger_test SOURCES ${TEST_DIR}/logger_test.cpp LIBS orvxia_logger orvxia_test_support)
