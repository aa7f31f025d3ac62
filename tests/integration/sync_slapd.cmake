orvxia_test(sync_slapd_test SOURCES ${TEST_DIR}/sync_slapd_test.cpp LIBS orvxia_websocket orvxia_test_support LABELS slapd)
