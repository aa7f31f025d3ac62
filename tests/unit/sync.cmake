orvxia_test(change_set_test SOURCES ${TEST_DIR}/change_set_test.cpp LIBS orvxia_sync)
# Designated initializers leave the members a case does not name empty on purpose.
target_compile_options(change_set_test PRIVATE -Wno-missing-field-initializers)
orvxia_test(plan_test SOURCES ${TEST_DIR}/plan_test.cpp LIBS orvxia_sync)
orvxia_test(consumer_test SOURCES ${TEST_DIR}/consumer_test.cpp LIBS orvxia_sync)
target_compile_options(consumer_test PRIVATE -Wno-missing-field-initializers)
orvxia_test(password_work_test SOURCES ${TEST_DIR}/password_work_test.cpp LIBS orvxia_sync orvxia_test_support)
