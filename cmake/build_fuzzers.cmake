# Configures and builds the libFuzzer targets in a clang build of their own:
#   cmake -DSOURCE=<repo> -DBINARY=<dir> -P build_fuzzers.cmake
set(flags "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
if(NOT EXISTS "${BINARY}/build.ninja")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLARKSPIRE_FUZZ=ON
                "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_CXX_FLAGS=${flags}"
        RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "configuring the fuzz build failed")
    endif()
endif()
execute_process(
    COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" --target update_feed_fuzz update_record_fuzz update_settings_fuzz
    RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "building the fuzz targets failed")
endif()
