# Builds the seal fuzz target in the fuzz build folder (configured by the
# update_fuzz_build fixture) and runs it for a bounded time:
#   cmake -DBINARY=<fuzz build> -DCORPUS=<dir> -DSEEDS=<dir> -P run_seal_fuzz.cmake
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" --target update_seal_fuzz
    RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "building update_seal_fuzz failed")
endif()
file(MAKE_DIRECTORY "${CORPUS}")
execute_process(COMMAND "${BINARY}/fuzz/update_seal_fuzz" -max_total_time=20 -rss_limit_mb=2048
        -timeout=10 "${CORPUS}" "${SEEDS}"
    RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "update_seal_fuzz found a failure")
endif()
