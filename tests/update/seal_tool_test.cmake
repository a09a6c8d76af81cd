# Runs larkspire-seal the way the build and a release do: certify, seal, verify,
# and the refusals. Arguments: TOOL, OPENSSL, WORK, DEV_DIR (empty when the build
# has no development anchor).
file(REMOVE_RECURSE "${WORK}")
set(app "${WORK}/Larkspire.app")
file(MAKE_DIRECTORY "${app}/Contents/MacOS" "${app}/Contents/Resources/python/lib")
file(WRITE "${app}/Contents/Info.plist" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.quendal.larkspire</string></dict></plist>
")
file(COPY_FILE "${TOOL}" "${app}/Contents/MacOS/Larkspire")
file(CREATE_LINK "/usr/lib/python3.11" "${app}/Contents/Resources/python/lib/python3.11" SYMBOLIC)

# expect(RC OUTPUT_REGEX command…)
function(expect rc pattern)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT got STREQUAL "${rc}")
        message(FATAL_ERROR "${ARGN}: exit ${got}, expected ${rc}\n${out}${err}")
    endif()
    if(NOT pattern STREQUAL "" AND NOT "${out}${err}" MATCHES "${pattern}")
        message(FATAL_ERROR "${ARGN}: output does not match ${pattern}:\n${out}${err}")
    endif()
endfunction()

expect(2 "usage" "${TOOL}")
expect(2 "usage" "${TOOL}" seal "${app}")
expect(2 "usage" "${TOOL}" seal --adhoc --key x.pem "${app}")

expect(0 "" "${TOOL}" seal --adhoc "${app}")
expect(0 "ad-hoc 签名" "${TOOL}" verify "${app}")
expect(1 "没有开发者证书" "${TOOL}" verify --team LSDEVTEAM0 "${app}")

file(CREATE_LINK "../../.." "${app}/Contents/Resources/out" SYMBOLIC)
expect(1 "符号链接指向包外：Contents/Resources/out" "${TOOL}" seal --adhoc "${app}")
file(REMOVE "${app}/Contents/Resources/out")

execute_process(COMMAND "${OPENSSL}" genpkey -algorithm ED25519 -out "${WORK}/other.pem"
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl genpkey failed")
endif()
expect(1 "Team ID" "${TOOL}" certify --anchor-key "${WORK}/other.pem" --team lower12345
    --key "${WORK}/other.pem" --out "${WORK}/bad.json")
expect(1 "no Ed25519 private key" "${TOOL}" certify --anchor-key "${app}/Contents/Info.plist"
    --team ABCDE12345 --key "${WORK}/other.pem" --out "${WORK}/bad.json")

if(DEV_DIR)
    expect(0 "" "${TOOL}" certify --anchor-key "${DEV_DIR}/anchor.pem" --team LSDEVTEAM0
        --key "${DEV_DIR}/developer.pem" --out "${WORK}/developer.json")
    expect(0 "" "${TOOL}" seal --key "${DEV_DIR}/developer.pem" --certificate "${WORK}/developer.json" "${app}")
    expect(0 "Developer ID（Team ID LSDEVTEAM0）" "${TOOL}" verify --team LSDEVTEAM0 "${app}")
    expect(1 "Team ID 是 LSDEVTEAM0，要求是 OTHERTEAM1" "${TOOL}" verify --team OTHERTEAM1 "${app}")
    # A certificate is bound to its key.
    expect(1 "证书不是这把开发者密钥的" "${TOOL}" seal --key "${WORK}/other.pem"
        --certificate "${WORK}/developer.json" "${app}")
    # A certificate from an anchor this build does not trust.
    expect(0 "" "${TOOL}" certify --anchor-key "${WORK}/other.pem" --team LSDEVTEAM0
        --key "${DEV_DIR}/developer.pem" --out "${WORK}/rogue.json")
    expect(0 "" "${TOOL}" seal --key "${DEV_DIR}/developer.pem" --certificate "${WORK}/rogue.json" "${app}")
    expect(1 "开发者证书不是受信任的发行方签发的" "${TOOL}" verify "${app}")
    expect(0 "" "${TOOL}" seal --key "${DEV_DIR}/developer.pem" --certificate "${WORK}/developer.json" "${app}")
    file(APPEND "${app}/Contents/Info.plist" " ")
    expect(1 "文件被改动：Contents/Info.plist" "${TOOL}" verify "${app}")
endif()
file(REMOVE_RECURSE "${WORK}")
