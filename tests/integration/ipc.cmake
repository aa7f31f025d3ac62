# The control socket's actions against a real slapd and the cloud simulator.
orvxia_test(ipc_integration_test SOURCES ${TEST_DIR}/ipc_slapd_test.cpp ${TEST_DIR}/ipc_register_test.cpp
            LIBS orvxia_ipc orvxia_test_support LABELS slapd)
