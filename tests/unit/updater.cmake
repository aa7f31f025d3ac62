orvxia_test(updater_test SOURCES ${TEST_DIR}/updater_test.cpp
            LIBS orvxia_updater orvxia_service orvxia_test_support)
