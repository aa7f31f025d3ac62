orvxia_bench(logger_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/logger_bench.cpp LIBS orvxia_logger)
