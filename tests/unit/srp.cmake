orvxia_test(srp_test SOURCES ${TEST_DIR}/srp_test.cpp LIBS orvxia_srp orvxia_test_support nlohmann_json::nlohmann_json)
