# The real agent binary measured from outside (see agent_bench.cpp).
find_package(SQLite3 REQUIRED)
orvxia_bench(agent_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agent_bench.cpp
             LIBS orvxia_sync orvxia_utils orvxia_ipc_client orvxia_test_provision SQLite::SQLite3 GTest::gtest)
target_compile_definitions(agent_bench PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>")
add_dependencies(agent_bench orvxia-service)
# The change feed of the real agent binary (see feed_bench.cpp).
orvxia_bench(feed_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/feed_bench.cpp
             LIBS orvxia_utils orvxia_ipc_client orvxia_test_provision GTest::gtest)
target_compile_definitions(feed_bench PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>")
add_dependencies(feed_bench orvxia-service)
