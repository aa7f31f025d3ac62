# orvxiactl against the real agent binary, the slapd fixture and the cloud simulator.
orvxia_test(cli_e2e_test SOURCES ${TEST_DIR}/cli_e2e_test.cpp LIBS orvxia_test_support orvxia_base LABELS e2e)
target_compile_definitions(cli_e2e_test PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>"
                           CLI_BIN="$<TARGET_FILE:orvxiactl>")
add_dependencies(cli_e2e_test orvxia-service orvxiactl)
