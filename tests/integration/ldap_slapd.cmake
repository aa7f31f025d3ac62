orvxia_test(ldap_slapd_test SOURCES ${TEST_DIR}/ldap_slapd_test.cpp LIBS orvxia_sync orvxia_test_support crypt LABELS slapd)
orvxia_test(ldap_tls_test SOURCES ${TEST_DIR}/ldap_tls_test.cpp LIBS orvxia_ldap orvxia_test_support LABELS slapd)
