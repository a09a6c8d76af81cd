# Code seal, staged-app facts and checks, placement, and the larkspire-seal tool.
larkspire_test(update_seal_tests
    SOURCES
        code_check_test.cpp
        staged_check_test.cpp
    DEPS larkspire_update_seal larkspire_update
    LABELS update)
