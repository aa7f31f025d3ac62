orvxia_test(cloud_e2e_test SOURCES ${TEST_DIR}/cloud_e2e_test.cpp
            LIBS orvxia_crypto orvxia_ldap orvxia_test_support LABELS "e2e;slapd")
target_compile_definitions(cloud_e2e_test PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>")
add_dependencies(cloud_e2e_test orvxia-service)
set_tests_properties(${cloud_e2e_test_TESTS} PROPERTIES TIMEOUT 300)
