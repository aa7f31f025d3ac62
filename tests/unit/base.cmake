orvxia_test(base_test SOURCES ${TEST_DIR}/base_test.cpp LIBS orvxia_base)
