# Configures the fuzz build (clang, the fuzzer instrumentation and the address
# and undefined-behaviour sanitizers) once, then builds the given fuzz targets:
#   cmake -DSOURCE=<repo> -DBINARY=<dir> -DTARGETS=a,b,… [-DJOBS=n] [-DLAUNCHER=ccache]
#         -P build_fuzzers.cmake
set(flags "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
if(NOT EXISTS "${BINARY}/build.ninja")
    set(launcher "")
    if(LAUNCHER)
        set(launcher "-DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER}" "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}")
    endif()
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLARKSPIRE_FUZZ=ON ${launcher}
                "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_CXX_FLAGS=${flags}"
        RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "configuring the fuzz build failed")
    endif()
endif()
if(NOT JOBS)
    set(JOBS 6)
endif()
string(REPLACE "," ";" targets "${TARGETS}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" --parallel ${JOBS} --target ${targets}
    RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "building the fuzz targets failed")
endif()
