orvxia_test(token_test SOURCES ${TEST_DIR}/token_test.cpp LIBS orvxia_token)
