orvxia_test(ldap_slapd_test SOURCES ${TEST_DIR}/ldap_slapd_test.cpp LIBS orvxia_sync orvxia_test_support crypt LABELS slapd)
orvxia_test(ldap_tls_test SOURCES ${TEST_DIR}/ldap_tls_test.cpp LIBS orvxia_ldap orvxia_test_support LABELS slapd)
# One test bind in a process of its own, for the host LDAP settings that
# libldap reads at its first use.
add_executable(ldap_tls_probe ${TEST_DIR}/ldap_tls_probe.cpp)
target_link_libraries(ldap_tls_probe PRIVATE orvxia_ldap)
add_dependencies(ldap_tls_test ldap_tls_probe)
target_compile_definitions(ldap_tls_test PRIVATE LDAP_TLS_PROBE="$<TARGET_FILE:ldap_tls_probe>")
