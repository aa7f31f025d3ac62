orvxia_test(websocket_test SOURCES ${TEST_DIR}/websocket_test.cpp LIBS orvxia_websocket orvxia_test_support)
