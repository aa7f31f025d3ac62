# orvxiactl's parts that read the agent's log and print the check report.
orvxia_test(orvxiactl_test SOURCES ${TEST_DIR}/orvxiactl_test.cpp LIBS orvxiactl_parts)
