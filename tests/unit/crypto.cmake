orvxia_test(crypto_test
  SOURCES ${TEST_DIR}/crypto_base64_test.cpp ${TEST_DIR}/crypto_test.cpp ${TEST_DIR}/crypto_crosscheck_test.cpp
  LIBS orvxia_crypto orvxia_test_support nlohmann_json::nlohmann_json)
