add_library(orvxia_test_support STATIC ${TEST_DIR}/sandbox.cpp)
target_include_directories(orvxia_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
