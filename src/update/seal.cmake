# The code seal: the bundle checks of a new version, the larkspire-seal tool and
# the sealing of the build's own bundle.
#
# Anchors are build settings compiled into the program, never read from the
# environment or a file at run time. A development build (the default except for
# CMAKE_BUILD_TYPE Release) without anchors makes a development anchor and
# developer key in the build folder (never committed), trusts that anchor and
# seals its bundle with the developer key for the team LSDEVTEAM0. A release
# build sets LARKSPIRE_SEAL_ANCHOR_KEYS and, to seal its bundle,
# LARKSPIRE_SEAL_KEY_FILE with LARKSPIRE_SEAL_CERTIFICATE; without a key the
# bundle is sealed ad hoc.
set(LARKSPIRE_SEAL_ANCHOR_KEYS "" CACHE STRING
    "Ed25519 public keys of the seal anchors (64 lowercase hex digits each, ;-separated)")
set(LARKSPIRE_SEAL_KEY_FILE "" CACHE FILEPATH
    "Developer key (PEM) that seals the build's bundle; read by the build only")
set(LARKSPIRE_SEAL_CERTIFICATE "" CACHE FILEPATH
    "Certificate of LARKSPIRE_SEAL_KEY_FILE made by larkspire-seal certify")
if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(seal_development_default OFF)
else()
    set(seal_development_default ON)
endif()
option(LARKSPIRE_SEAL_DEVELOPMENT
    "Without anchors: trust a development anchor made in the build folder" ${seal_development_default})

foreach(anchor IN LISTS LARKSPIRE_SEAL_ANCHOR_KEYS)
    if(NOT anchor MATCHES "^[0-9a-f]+$")
        message(FATAL_ERROR "LARKSPIRE_SEAL_ANCHOR_KEYS: each key must be 64 lowercase hex digits")
    endif()
    string(LENGTH "${anchor}" anchor_length)
    if(NOT anchor_length EQUAL 64)
        message(FATAL_ERROR "LARKSPIRE_SEAL_ANCHOR_KEYS: each key must be 64 lowercase hex digits")
    endif()
endforeach()
if(LARKSPIRE_SEAL_KEY_FILE AND NOT LARKSPIRE_SEAL_CERTIFICATE)
    message(FATAL_ERROR "LARKSPIRE_SEAL_KEY_FILE needs LARKSPIRE_SEAL_CERTIFICATE")
endif()

set(seal_development_dir "${CMAKE_BINARY_DIR}/seal-development")
set(seal_development_team "LSDEVTEAM0")
set(seal_uses_development OFF)
set(LARKSPIRE_SEAL_ANCHORS_COMPILED "${LARKSPIRE_SEAL_ANCHOR_KEYS}")
if(LARKSPIRE_SEAL_ANCHOR_KEYS STREQUAL "" AND LARKSPIRE_SEAL_DEVELOPMENT)
    find_program(LARKSPIRE_OPENSSL openssl)
    if(LARKSPIRE_OPENSSL)
        file(MAKE_DIRECTORY "${seal_development_dir}")
        file(CHMOD "${seal_development_dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
        foreach(name anchor developer)
            set(pem "${seal_development_dir}/${name}.pem")
            if(NOT EXISTS "${pem}")
                execute_process(COMMAND "${LARKSPIRE_OPENSSL}" genpkey -algorithm ED25519 -out "${pem}"
                    RESULT_VARIABLE genpkey_result OUTPUT_QUIET ERROR_QUIET)
                if(NOT genpkey_result EQUAL 0)
                    message(FATAL_ERROR "could not make the development seal key ${pem}")
                endif()
            endif()
            file(CHMOD "${pem}" PERMISSIONS OWNER_READ OWNER_WRITE)
        endforeach()
        execute_process(COMMAND "${LARKSPIRE_OPENSSL}" pkey -in "${seal_development_dir}/anchor.pem"
                -pubout -outform DER -out "${seal_development_dir}/anchor.pub.der"
            RESULT_VARIABLE pkey_result OUTPUT_QUIET ERROR_QUIET)
        if(NOT pkey_result EQUAL 0)
            message(FATAL_ERROR "could not read the development seal anchor")
        endif()
        # An Ed25519 SubjectPublicKeyInfo is a 12-byte header and the 32-byte key.
        file(READ "${seal_development_dir}/anchor.pub.der" anchor_der HEX)
        string(SUBSTRING "${anchor_der}" 24 64 LARKSPIRE_SEAL_ANCHORS_COMPILED)
        set(seal_uses_development ON)
    else()
        message(WARNING "openssl not found: no development seal anchor; the bundle is sealed ad hoc")
    endif()
endif()
configure_file(seal_settings.h.in "${update_generated}/update/seal_settings.h" @ONLY)

target_sources(larkspire_update PRIVATE
    bundle_facts.cpp
    bundle_tree.cpp
    code_check.cpp
    code_seal.cpp
    staged_check.cpp
    update_placement.cpp)
target_link_libraries(larkspire_update PUBLIC PkgConfig::PLIST)

# Making seals is for the build and release tools and the tests only.
larkspire_library(larkspire_update_seal
    SOURCES seal_writer.cpp
    DEPS larkspire_update OpenSSL::Crypto)

add_executable(larkspire-seal "${PROJECT_SOURCE_DIR}/tools/larkspire_seal.cpp")
target_link_libraries(larkspire-seal PRIVATE larkspire_update_seal)

# Seal <build>/Larkspire.app after each assembly.
if(LARKSPIRE_SEAL_KEY_FILE)
    set(LARKSPIRE_SEAL_BUNDLE_ARGS --key "${LARKSPIRE_SEAL_KEY_FILE}"
        --certificate "${LARKSPIRE_SEAL_CERTIFICATE}" CACHE INTERNAL "")
    set(LARKSPIRE_SEAL_IDENTITY_FILES "${LARKSPIRE_SEAL_KEY_FILE}" "${LARKSPIRE_SEAL_CERTIFICATE}"
        CACHE INTERNAL "")
    add_custom_target(larkspire_seal_identity)
elseif(seal_uses_development)
    set(seal_certificate "${seal_development_dir}/developer.certificate.json")
    add_custom_command(OUTPUT "${seal_certificate}"
        COMMAND larkspire-seal certify --anchor-key "${seal_development_dir}/anchor.pem"
                --team "${seal_development_team}" --key "${seal_development_dir}/developer.pem"
                --out "${seal_certificate}"
        DEPENDS larkspire-seal "${seal_development_dir}/anchor.pem" "${seal_development_dir}/developer.pem"
        COMMENT "Certifying the development seal key"
        VERBATIM)
    add_custom_target(larkspire_seal_identity DEPENDS "${seal_certificate}")
    set(LARKSPIRE_SEAL_BUNDLE_ARGS --key "${seal_development_dir}/developer.pem"
        --certificate "${seal_certificate}" CACHE INTERNAL "")
    set(LARKSPIRE_SEAL_IDENTITY_FILES "${seal_development_dir}/developer.pem" "${seal_certificate}"
        CACHE INTERNAL "")
else()
    set(LARKSPIRE_SEAL_BUNDLE_ARGS --adhoc CACHE INTERNAL "")
    set(LARKSPIRE_SEAL_IDENTITY_FILES "" CACHE INTERNAL "")
    add_custom_target(larkspire_seal_identity)
endif()

function(larkspire_seal_build_bundle)
    if(NOT TARGET larkspire_bundle)
        return()
    endif()
    # Sealed again only when the assembly changed the bundle, the tool or the
    # identity changed, or the seal is missing; the stamp is touched only after
    # the seal verified.
    set(bundle "${CMAKE_BINARY_DIR}/Larkspire.app")
    set(stamp "${CMAKE_CURRENT_BINARY_DIR}/larkspire_bundle_seal.stamp")
    get_target_property(assembled larkspire_bundle LARKSPIRE_BUNDLE_STAMP)
    add_custom_command(
        OUTPUT "${stamp}" "${bundle}/Contents/_CodeSignature/seal.json"
        COMMAND larkspire-seal seal ${LARKSPIRE_SEAL_BUNDLE_ARGS} "${bundle}"
        # What the update would find when it checks this bundle as a new version.
        COMMAND larkspire-seal verify "${bundle}"
        COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
        DEPENDS "${assembled}" larkspire-seal
            ${LARKSPIRE_SEAL_IDENTITY_FILES}
        COMMENT "Sealing ${bundle}"
        VERBATIM)
    add_custom_target(larkspire_bundle_seal ALL DEPENDS "${stamp}")
    add_dependencies(larkspire_bundle_seal larkspire_bundle larkspire_seal_identity)
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL larkspire_seal_build_bundle)
