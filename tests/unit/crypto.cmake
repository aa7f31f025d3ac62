orvxia_test(crypto_test SOURCES ${TEST_DIR}/crypto_base64_test.cpp LIBS orvxia_base OpenSSL::Crypto)
