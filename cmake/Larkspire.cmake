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
