add_library(orvxia_test_support STATIC ${TEST_DIR}/sandbox.cpp ${TEST_DIR}/agent_process.cpp)
target_include_directories(orvxia_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
