orvxia_bench(sync_cycle_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sync_cycle_bench.cpp
             LIBS orvxia_websocket orvxia_test_support GTest::gtest)
