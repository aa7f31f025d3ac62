orvxia_test(service_e2e_test SOURCES ${TEST_DIR}/service_e2e_test.cpp LIBS orvxia_test_support LABELS e2e)
target_compile_definitions(service_e2e_test PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>")
add_dependencies(service_e2e_test orvxia-service)
