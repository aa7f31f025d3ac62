find_package(SQLite3 REQUIRED)
orvxia_test(sqlite_test SOURCES ${TEST_DIR}/sqlite_test.cpp
            LIBS orvxia_sqlite orvxia_test_support SQLite::SQLite3)
