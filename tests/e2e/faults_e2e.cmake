# Faults with the real agent binary, a real slapd and the cloud simulator:
# SIGKILL during a first sync, a stopped or absent directory, a dropped cloud
# connection, a full log file system. Normal build only (label e2e).
find_package(SQLite3 REQUIRED)
orvxia_test(faults_e2e_test SOURCES ${TEST_DIR}/faults_e2e_test.cpp
            LIBS orvxia_crypto orvxia_ldap orvxia_test_provision SQLite::SQLite3 LABELS "e2e;slapd")
target_compile_definitions(faults_e2e_test PRIVATE AGENT_BIN="$<TARGET_FILE:orvxia-service>")
add_dependencies(faults_e2e_test orvxia-service)
