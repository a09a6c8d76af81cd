# Helpers shared by every subsystem's CMakeLists.txt.

# larkspire_library(NAME SOURCES … [DEPS …])
# A static library for one subsystem; include paths are rooted at src/, so code
# includes "platform/main_queue.h", "update/semver.h", …
function(larkspire_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# larkspire_resources(NAME XML file.gresource.xml)
# A static library holding the GResource bundle that the XML (in the current
# source folder, file paths relative to it) lists, compiled by
# glib-compile-resources into a C file in the build tree. Code reaches the
# bundle through NAME_get_resource(); referring to it also links the bundle in.
# Editing a listed file rebuilds the bundle; editing the XML reconfigures.
find_program(LARKSPIRE_GLIB_COMPILE_RESOURCES NAMES glib-compile-resources REQUIRED)
function(larkspire_resources name)
    cmake_parse_arguments(ARG "" "XML" "" ${ARGN})
    set(xml "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_XML}")
    execute_process(
        COMMAND "${LARKSPIRE_GLIB_COMPILE_RESOURCES}" "--sourcedir=${CMAKE_CURRENT_SOURCE_DIR}"
                --generate-dependencies "${xml}"
        OUTPUT_VARIABLE files
        RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "glib-compile-resources cannot read ${xml}")
    endif()
    string(STRIP "${files}" files)
    string(REPLACE "\n" ";" files "${files}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${xml}")
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.c")
    add_custom_command(OUTPUT "${source}"
        COMMAND "${LARKSPIRE_GLIB_COMPILE_RESOURCES}" "--sourcedir=${CMAKE_CURRENT_SOURCE_DIR}"
                "--target=${source}" --generate-source "--c-name=${name}" "${xml}"
        DEPENDS "${xml}" ${files}
        COMMENT "Compiling the resource bundle ${name}"
        VERBATIM)
    add_library(${name} STATIC "${source}")
    # The generated file holds each bundle as one long string literal.
    target_compile_options(${name} PRIVATE -Wno-overlength-strings)
    target_link_libraries(${name} PUBLIC PkgConfig::GLIB)
endfunction()

# larkspire_test(NAME SOURCES … [DEPS …] LABELS … [ENVIRONMENT …] [TIMEOUT s])
# A GoogleTest executable; every test case registers with CTest and carries the
# labels (the subsystem directory, plus "gui" where a display is needed).
function(larkspire_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
    if(NOT ARG_LABELS)
        message(FATAL_ERROR "larkspire_test(${name}) needs LABELS")
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
        LARKSPIRE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        LARKSPIRE_BUILD_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
    # gtest_discover_tests flattens list-valued PROPERTIES (two labels, two
    # environment entries) into loose words, so the properties are set by a
    # script of our own that CTest reads after the discovered test list.
    set(properties_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${properties_script}"
        "foreach(test IN LISTS ${name}_TESTS)\n"
        "  set_tests_properties(\"\${test}\" PROPERTIES LABELS [==[${ARG_LABELS}]==]"
        " TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT [==[${ARG_ENVIRONMENT}]==])\n"
        "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_script}")
endfunction()

# larkspire_script_test(NAME COMMAND … LABELS …)
# A test that is a program of its own (the stand-in backend's contract tests, …).
function(larkspire_script_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${ARG_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# larkspire_bench(NAME SOURCES … [DEPS …]) — run by "./dev bench NAME", never by the tests.
function(larkspire_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    find_package(benchmark REQUIRED)
    add_executable(bench-${name} ${ARG_SOURCES})
    set_target_properties(bench-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
    target_link_libraries(bench-${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# larkspire_fuzzer(NAME SOURCES … [DEPS …] LABELS … [SEEDS dir] [SECONDS s] [ARGS …])
# A libFuzzer target. Fuzz targets are built with clang and the sanitizers in a
# build folder of their own (configured with LARKSPIRE_FUZZ=ON); one fixture
# test, larkspire_fuzz_build, configures and builds all of them, and each then
# runs from its checked-in seeds for a bounded time (SECONDS, 15 by default);
# ARGS come after the defaults and so override them.
# DEPS name only what the target needs: a target of logic that sits in a
# library with GTK lists its sources instead.
# The fuzz build runs alone (RUN_SERIAL), so it may use every core.
cmake_host_system_information(RESULT larkspire_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(LARKSPIRE_FUZZ_JOBS ${larkspire_cores} CACHE STRING "Parallel jobs of the fuzz build")
function(larkspire_fuzzer name)
    cmake_parse_arguments(ARG "" "SEEDS;SECONDS" "SOURCES;DEPS;LABELS;ARGS" ${ARGN})
    if(NOT ARG_LABELS)
        message(FATAL_ERROR "larkspire_fuzzer(${name}) needs LABELS")
    endif()
    if(NOT ARG_SECONDS)
        set(ARG_SECONDS 15)
    endif()
    if(LARKSPIRE_FUZZ)
        add_executable(${name} ${ARG_SOURCES})
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
        target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
        target_link_libraries(${name} PRIVATE ${ARG_DEPS})
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        return()
    endif()
    if(LARKSPIRE_SANITIZE)
        return()  # the sanitizer build runs the fuzzers of the plain build's tests
    endif()
    find_program(LARKSPIRE_CLANGXX NAMES clang++)
    if(NOT LARKSPIRE_CLANGXX)
        return()
    endif()
    set_property(GLOBAL APPEND PROPERTY LARKSPIRE_FUZZERS ${name})
    set_property(GLOBAL APPEND PROPERTY LARKSPIRE_FUZZ_LABELS ${ARG_LABELS})
    set(fuzz_build "${CMAKE_BINARY_DIR}/fuzz-build")
    set(corpus "${fuzz_build}/corpus/${name}")
    file(MAKE_DIRECTORY "${corpus}" "${fuzz_build}/findings")
    # A failing input is kept as findings/<name>-crash-…, to be added to the seeds.
    add_test(NAME ${name}
        COMMAND "${fuzz_build}/fuzz/${name}" -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048
                -timeout=10 "-artifact_prefix=${fuzz_build}/findings/${name}-" ${ARG_ARGS}
                "${corpus}" ${ARG_SEEDS})
    set_tests_properties(${name} PROPERTIES
        FIXTURES_REQUIRED larkspire_fuzzers LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()

# The fixture test that configures and builds every fuzz target; called once,
# after all test folders are added.
function(larkspire_fuzz_build_test)
    get_property(fuzzers GLOBAL PROPERTY LARKSPIRE_FUZZERS)
    get_property(labels GLOBAL PROPERTY LARKSPIRE_FUZZ_LABELS)
    if(NOT fuzzers)
        return()
    endif()
    list(REMOVE_DUPLICATES labels)
    string(REPLACE ";" "," targets "${fuzzers}")
    add_test(NAME larkspire_fuzz_build
        COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${PROJECT_SOURCE_DIR}" "-DBINARY=${CMAKE_BINARY_DIR}/fuzz-build"
                "-DTARGETS=${targets}" "-DJOBS=${LARKSPIRE_FUZZ_JOBS}"
                "-DLAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}"
                -P "${PROJECT_SOURCE_DIR}/cmake/build_fuzzers.cmake")
    set_tests_properties(larkspire_fuzz_build PROPERTIES
        FIXTURES_SETUP larkspire_fuzzers LABELS "${labels}" TIMEOUT 1800 RUN_SERIAL TRUE)
endfunction()
