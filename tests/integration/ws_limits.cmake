# The cloud connection's limits against the cloud simulator over TLS.
orvxia_test(ws_limits_test SOURCES ${TEST_DIR}/ws_limits_test.cpp
            LIBS orvxia_websocket orvxia_crypto orvxia_test_support LABELS fixture)
