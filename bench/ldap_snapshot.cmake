orvxia_bench(ldap_snapshot_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ldap_snapshot_bench.cpp
             LIBS orvxia_ldap orvxia_test_support)
