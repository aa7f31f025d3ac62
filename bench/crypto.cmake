orvxia_bench(crypto_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cpp LIBS orvxia_crypto orvxia_test_support)
