# The agent as an operated service: service manager notices, the metrics
# file, orvxiactl health, status queries in every device status.
orvxia_test(ops_e2e_test SOURCES ${TEST_DIR}/ops_e2e_test.cpp LIBS orvxia_test_provision LABELS "e2e;slapd")
target_compile_definitions(ops_e2e_test PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>"
                           CLI_BIN="$<TARGET_FILE:orvxiactl>")
add_dependencies(ops_e2e_test orvxia-service orvxiactl)
set_tests_properties(${ops_e2e_test_TESTS} PROPERTIES TIMEOUT 300)
