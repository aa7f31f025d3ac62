# orvxiactl plan against the real agent, a real slapd and the cloud simulator.
orvxia_test(plan_e2e_test SOURCES ${TEST_DIR}/plan_e2e_test.cpp
            LIBS orvxia_crypto orvxia_ldap orvxia_test_provision LABELS "e2e;slapd")
target_compile_definitions(plan_e2e_test PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>"
                           CLI_BIN="$<TARGET_FILE:orvxiactl>")
add_dependencies(plan_e2e_test orvxia-service orvxiactl)
set_tests_properties(${plan_e2e_test_TESTS} PROPERTIES TIMEOUT 300)
