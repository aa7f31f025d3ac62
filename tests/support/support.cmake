find_package(CURL REQUIRED)
add_library(orvxia_test_support STATIC ${TEST_DIR}/sandbox.cpp ${TEST_DIR}/agent_process.cpp ${TEST_DIR}/slapd.cpp ${TEST_DIR}/cloud_sim.cpp ${TEST_DIR}/broken_tls.cpp)
target_include_directories(orvxia_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(orvxia_test_support PUBLIC nlohmann_json::nlohmann_json PRIVATE CURL::libcurl)
target_compile_definitions(orvxia_test_support PRIVATE ORVXIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# Provisioning a registered device for the real agent (needs the agent's own key and settings code).
add_library(orvxia_test_provision STATIC ${TEST_DIR}/provision.cpp)
target_link_libraries(orvxia_test_provision PUBLIC orvxia_test_support PRIVATE orvxia_crypto orvxia_ldap orvxia_utils)
