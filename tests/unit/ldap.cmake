orvxia_test(ldap_test SOURCES ${TEST_DIR}/ldap_test.cpp ${TEST_DIR}/delete_guard_test.cpp LIBS orvxia_sync orvxia_test_support)
orvxia_test(ldap_coverage_test SOURCES ${TEST_DIR}/ldap_coverage_test.cpp LIBS orvxia_ldap)
orvxia_test(change_feed_test SOURCES ${TEST_DIR}/change_feed_test.cpp LIBS orvxia_ldap)
