orvxia_bench(srp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/srp_bench.cpp LIBS orvxia_srp)
