orvxia_test(ipc_test SOURCES ${TEST_DIR}/ipc_transport_test.cpp ${TEST_DIR}/ipc_actions_test.cpp
            LIBS orvxia_ipc orvxia_test_support)
