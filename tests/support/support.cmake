add_library(orvxia_test_support STATIC ${TEST_DIR}/sandbox.cpp ${TEST_DIR}/agent_process.cpp ${TEST_DIR}/slapd.cpp)
target_include_directories(orvxia_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(orvxia_test_support PUBLIC nlohmann_json::nlohmann_json)
target_compile_definitions(orvxia_test_support PRIVATE ORVXIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
