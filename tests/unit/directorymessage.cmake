orvxia_test(directorymessage_test SOURCES ${TEST_DIR}/directorymessage_test.cpp LIBS orvxia_directorymessage)
