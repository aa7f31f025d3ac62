# What the agent's log keeps of a large first sync (the real binary, slapd
# and the cloud simulator).
orvxia_test(log_e2e_test SOURCES ${TEST_DIR}/log_e2e_test.cpp
            LIBS orvxia_utils orvxia_test_provision LABELS "e2e;slapd")
target_compile_definitions(log_e2e_test PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>")
add_dependencies(log_e2e_test orvxia-service)
set_tests_properties(${log_e2e_test_TESTS} PROPERTIES TIMEOUT 300)
