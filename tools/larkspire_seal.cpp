// larkspire-seal: seals an application bundle (build and release tool).
//
//   larkspire-seal seal --key KEY.pem --certificate CERT.json [--identifier ID] BUNDLE
//   larkspire-seal seal --adhoc [--identifier ID] BUNDLE
//   larkspire-seal certify --anchor-key ANCHOR.pem --team TEAMID --key KEY.pem --out CERT.json
//   larkspire-seal verify [--team TEAMID] [--identifier ID] BUNDLE
//
// The identifier defaults to the bundle's CFBundleIdentifier. verify checks
// against the anchors built into this tool.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/private_file.h"
#include "update/bundle_facts.h"
#include "update/code_check.h"
#include "update/code_seal.h"
#include "update/record_json.h"
#include "update/seal_writer.h"

namespace {

using namespace larkspire;

// Returns exit status 2, so that a handler can end with "return usage()" and a script can tell a
// malformed command line from a failed operation, which gives 1 through fail().
int usage() {
    std::fputs(
        "usage: larkspire-seal seal (--key KEY.pem --certificate CERT.json | --adhoc) "
        "[--identifier ID] BUNDLE\n"
        "       larkspire-seal certify --anchor-key ANCHOR.pem --team TEAMID --key KEY.pem "
        "--out CERT.json\n"
        "       larkspire-seal verify [--team TEAMID] [--identifier ID] BUNDLE\n",
        stderr);
    return 2;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "larkspire-seal: %s\n", text.c_str());
    return 1;
}

// The command line after the command word. Option names keep their leading dashes as map keys, so
// lookups must use "--key", not "key".
struct Arguments {
    std::map<std::string, std::string> options;
    bool adhoc = false;
    std::vector<std::string> positional;
};

// Splits the arguments into options and positionals. Gives nullopt for an option not in known or
// one without a value; whether the combination makes sense is left to each command. For "seal
// --key k.pem App", options holds "--key" -> "k.pem" and positional holds "App".
std::optional<Arguments> parse(int argc, char** argv, const std::vector<std::string>& known) {
    Arguments args;
    // Index 0 is the program and 1 the command, which main() has already read.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // The one flag without a value, so it is handled before the known list and gets through
        // for every command; certify() and verify() reject it themselves.
        if (arg == "--adhoc") {
            args.adhoc = true;
        } else if (arg.rfind("--", 0) == 0) {
            bool isKnown = false;
            for (const auto& name : known)
                isKnown = isKnown || name == arg;
            if (!isKnown || i + 1 >= argc)
                return std::nullopt;
            // Steps past the value so that it isn't parsed again as an argument. A repeated option
            // keeps its last value.
            args.options[arg] = argv[++i];
        } else {
            args.positional.push_back(arg);
        }
    }
    return args;
}

// Sets error only when it returns nullopt, so callers may reuse one string for several keys.
std::optional<update::SealKey> readKey(const std::string& file, std::string& error) {
    // The limit is 65536 bytes.
    auto pem = platform::readFile(file, std::size_t{64} * 1024);
    if (!pem) {
        error = "cannot read " + file + ": " + pem.error().message;
        return std::nullopt;
    }
    auto key = update::SealKey::fromPem(pem.value());
    if (!key)
        error = file + " is no Ed25519 private key";
    return key;
}

int seal(const Arguments& args) {
    // Exactly one of --adhoc and --key must be given: the == is true when both or neither are. The
    // second test ties --certificate to --key, so "--adhoc --certificate c.json" passes the first
    // test (true against false) but stops here with 0 != 1.
    if (args.positional.size() != 1 || args.adhoc == (args.options.count("--key") > 0) ||
        args.options.count("--key") != args.options.count("--certificate")) {
        return usage();
    }
    const std::filesystem::path bundle = args.positional[0];
    std::string identifier;
    if (auto it = args.options.find("--identifier"); it != args.options.end()) {
        identifier = it->second;
    } else if (auto facts = update::BundleFacts::read(bundle)) {
        identifier = facts->bundleID;
    } else {
        return fail("no CFBundleIdentifier in " + bundle.string() + "/Contents/Info.plist");
    }

    // Both stay empty for an ad hoc seal; otherwise both are filled before buildSeal() is reached.
    std::optional<update::SealKey> key;
    std::optional<update::SealCertificate> certificate;
    if (!args.adhoc) {
        std::string error;
        key = readKey(args.options.at("--key"), error);
        if (!key)
            return fail(error);
        const std::string certificateFile = args.options.at("--certificate");
        auto bytes = platform::readFile(certificateFile, std::size_t{64} * 1024);
        auto json = bytes ? platform::parseJson(bytes.value()) : std::nullopt;
        if (json)
            certificate = update::SealCertificate::fromJson(*json);
        // An unreadable file, malformed JSON and JSON that is not a certificate all end here with
        // the same message.
        if (!certificate)
            return fail(certificateFile + " is no seal certificate");
    }
    auto document = update::buildSeal(bundle, identifier, key ? &*key : nullptr, certificate);
    if (!document)
        return fail(document.error());
    // The result is an error when present, so a true value means failure, the reverse of the
    // document test above.
    if (auto error = update::writeSeal(bundle, document.value()))
        return fail(*error);
    return 0;
}

int certify(const Arguments& args) {
    // parse() admits only four option names and a map holds each once, so a size of 4 means that
    // all are present and the at() calls below cannot throw.
    if (!args.positional.empty() || args.adhoc || args.options.size() != 4)
        return usage();
    std::string error;
    auto anchor = readKey(args.options.at("--anchor-key"), error);
    if (!anchor)
        return fail(error);
    // The private key file is read, but only its public half goes into the certificate; the anchor
    // key is the one passed for signing.
    auto developer = readKey(args.options.at("--key"), error);
    if (!developer)
        return fail(error);
    const std::string team = args.options.at("--team");
    if (!update::Seal::isTeamID(team))
        return fail("the Team ID must be 10 upper-case letters or digits");
    const auto certificate = update::certify(*anchor, team, developer->publicHex());
    if (auto written = platform::writePrivateAtomically(
            args.options.at("--out"), update::encodeRecordJson(certificate.toJson()));
        !written) {
        return fail("cannot write " + args.options.at("--out") + ": " + written.error().message);
    }
    return 0;
}

int verify(const Arguments& args) {
    if (args.positional.size() != 1 || args.adhoc)
        return usage();
    const std::filesystem::path bundle = args.positional[0];
    // Stays empty without --team, and inspect() then gets no requirement to match.
    std::optional<std::string> requirement;
    if (auto team = args.options.find("--team"); team != args.options.end()) {
        auto id = args.options.find("--identifier");
        std::string identifier;
        if (id != args.options.end())
            identifier = id->second;
        else if (auto facts = update::BundleFacts::read(bundle))
            identifier = facts->bundleID;
        requirement = update::CodeCheck::requirement(team->second, identifier);
    }
    const update::SigningInfo info = update::CodeCheck::inspect(bundle, requirement);
    std::printf("%s\n", info.summary().c_str());
    // The summary is printed either way; the exit status is what tells a script the verdict.
    return info.valid ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "seal") {
        auto args = parse(argc, argv, {"--key", "--certificate", "--identifier"});
        return args ? seal(*args) : usage();
    }
    if (command == "certify") {
        auto args = parse(argc, argv, {"--anchor-key", "--team", "--key", "--out"});
        // The size is tested here as well, after parse() has succeeded, so a missing option gives
        // the usage text.
        return args && args->options.size() == 4 ? certify(*args) : usage();
    }
    if (command == "verify") {
        auto args = parse(argc, argv, {"--team", "--identifier"});
        return args ? verify(*args) : usage();
    }
    return usage();
}
