# The vector files are read with simdjson (Debian: libsimdjson-dev). GLOBAL, so that every
# target that links engram_vectors (tests, benchmarks) sees the imported target too.
find_package(simdjson REQUIRED GLOBAL)
target_link_libraries(${name} PRIVATE simdjson::simdjson)
