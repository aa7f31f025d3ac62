orvxia_test(signature_test SOURCES ${TEST_DIR}/signature_test.cpp LIBS orvxia_signature orvxia_test_support)
