# The operations side of the service: heartbeats and the watchdog check, the
# status line, the metrics file and its writer.
orvxia_test(service_ops_test SOURCES ${TEST_DIR}/service_ops_test.cpp LIBS orvxia_service orvxia_test_support)
