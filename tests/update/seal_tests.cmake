# Code seal, staged-app facts and checks, placement, and the larkspire-seal tool.
larkspire_test(update_seal_tests
    SOURCES
        code_check_test.cpp
        staged_check_test.cpp
    DEPS larkspire_update_seal larkspire_update
    LABELS update)
# The minimum system the bundle's Info.plist states.
target_compile_definitions(update_seal_tests PRIVATE
    LARKSPIRE_MINIMUM_SYSTEM="${LARKSPIRE_MINIMUM_SYSTEM}")

# The sealing tool itself, as the build and a release run it.
find_program(LARKSPIRE_OPENSSL openssl)
if(LARKSPIRE_OPENSSL)
    if(EXISTS "${CMAKE_BINARY_DIR}/seal-development/anchor.pem" AND LARKSPIRE_SEAL_ANCHOR_KEYS STREQUAL "")
        set(seal_tool_dev_dir "${CMAKE_BINARY_DIR}/seal-development")
    else()
        set(seal_tool_dev_dir "")
    endif()
    add_test(NAME update_seal_tool
        COMMAND "${CMAKE_COMMAND}" "-DTOOL=$<TARGET_FILE:larkspire-seal>" "-DOPENSSL=${LARKSPIRE_OPENSSL}"
                "-DWORK=${CMAKE_CURRENT_BINARY_DIR}/seal-tool-test" "-DDEV_DIR=${seal_tool_dev_dir}"
                -P "${CMAKE_CURRENT_SOURCE_DIR}/seal_tool_test.cmake")
    set_tests_properties(update_seal_tool PROPERTIES LABELS "update" TIMEOUT 120)
endif()

# Fuzz target of the seal decoder and the requirement parser.
larkspire_fuzzer(update_seal_fuzz
    SOURCES fuzz/seal_fuzz.cpp
    DEPS larkspire_update OpenSSL::Crypto
    LABELS update
    SEEDS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/seal"
    SECONDS 20)
