orvxia_bench(sqlite_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sqlite_bench.cpp LIBS orvxia_sqlite)
