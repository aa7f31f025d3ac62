orvxia_test(cloud_e2e_test SOURCES ${TEST_DIR}/cloud_e2e_test.cpp
            LIBS orvxia_crypto orvxia_ldap orvxia_ipc_client orvxia_test_provision LABELS "e2e;slapd")
target_compile_definitions(cloud_e2e_test PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>")
add_dependencies(cloud_e2e_test orvxia-service)
set_tests_properties(${cloud_e2e_test_TESTS} PROPERTIES TIMEOUT 300)
# The deletion guard, held users, the sync status and sync-now, driven through orvxiactl.
orvxia_test(guard_e2e_test SOURCES ${TEST_DIR}/guard_e2e_test.cpp
            LIBS orvxia_crypto orvxia_ldap orvxia_test_provision LABELS "e2e;slapd")
target_compile_definitions(guard_e2e_test PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>"
                           CLI_BIN="$<TARGET_FILE:orvxiactl>")
add_dependencies(guard_e2e_test orvxia-service orvxiactl)
set_tests_properties(${guard_e2e_test_TESTS} PROPERTIES TIMEOUT 300)
# The directory's change feed with the real agent, slapd with and without
# the sync provider, the cloud simulator and orvxiactl.
orvxia_test(feed_e2e_test SOURCES ${TEST_DIR}/feed_e2e_test.cpp
            LIBS orvxia_test_provision LABELS "e2e;slapd")
target_compile_definitions(feed_e2e_test PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>"
                           CLI_BIN="$<TARGET_FILE:orvxiactl>")
add_dependencies(feed_e2e_test orvxia-service orvxiactl)
set_tests_properties(${feed_e2e_test_TESTS} PROPERTIES TIMEOUT 300)
