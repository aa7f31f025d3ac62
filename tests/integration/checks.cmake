# The run_checks diagnosis against a real slapd, the cloud simulator and its CONNECT proxy.
orvxia_test(checks_integration_test SOURCES ${TEST_DIR}/checks_test.cpp
            LIBS orvxia_ipc orvxia_test_support LABELS slapd)
