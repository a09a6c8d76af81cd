/*
 * Tests the sealing of application bundles and the update decision that rests on it. Most seal
 * tests let BundleFixture build and seal a bundle, damage the bundle or its seal, and expect
 * inspect() to name the problem in a SigningInfo. Such facts about the running application and
 * about a candidate go to verdict(), which accepts, perhaps with a warning, or rejects with a
 * reason. Link resolution, decoding and the requirement text are also tried alone. Messages are
 * compared word for word, so a changed wording fails here.
 */
#include "update/code_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>

#include "seal_fixture.h"
#include "update/code_seal.h"

namespace larkspire::update {

// Readable failure output.
void PrintTo(const SigningInfo& info, std::ostream* out) {
    *out << "{identifier " << info.identifier.value_or("-") << ", team "
         << info.teamID.value_or("-") << ", adhoc " << info.adhoc << ", valid " << info.valid
         << ", problem " << info.problem.value_or("-") << "}";
}

namespace CodeCheck {
// Stands in the namespace of Verdict because GoogleTest finds PrintTo by the argument's namespace.
// An accept without a warning prints as "accept(-)".
void PrintTo(const Verdict& verdict, std::ostream* out) {
    if (verdict.kind == Verdict::Kind::accept)
        *out << "accept(" << verdict.warning.value_or("-") << ")";
    else
        *out << "reject(" << verdict.reason << ")";
}
}  // namespace CodeCheck

namespace {

using testing::BundleFixture;
using testing::kBundleID;
using testing::kTeam;
using testing::readWholeFile;
using testing::writeFile;

namespace fs = std::filesystem;

// The intact case that the damage tests start from: the same seal() followed by inspect() must
// give a valid result, or their failures would prove nothing.
TEST(CodeSeal, DeveloperSealRoundTripsWithAndWithoutRequirement) {
    BundleFixture bundle;
    bundle.seal();

    const SigningInfo plain = bundle.inspect();
    EXPECT_TRUE(plain.valid) << plain.problem.value_or("");
    EXPECT_EQ(plain.identifier, kBundleID);
    EXPECT_EQ(plain.teamID, kTeam);
    EXPECT_FALSE(plain.adhoc);
    EXPECT_EQ(plain.problem, std::nullopt);
    EXPECT_EQ(plain.summary(), "Developer ID（Team ID ABCDE12345）");

    // A requirement that is met leaves no trace in the facts, so both results are equal as a
    // whole.
    EXPECT_EQ(bundle.inspect(kTeam), plain);

    // Sealing again over an intact seal gives the same bytes.
    const std::string before = readWholeFile(bundle.sealFile());
    // The first seal now lies inside the bundle. Equal bytes show that it is not counted as
    // content and that signing adds nothing that varies from run to run.
    bundle.seal();
    EXPECT_EQ(readWholeFile(bundle.sealFile()), before);
}

// Without a certificate there is no team to report, but the digests still protect the content: the
// changed script below is caught just as under a developer seal.
TEST(CodeSeal, AdhocSealPinsContentButNoTeam) {
    BundleFixture bundle;
    bundle.sealAdhoc();
    const SigningInfo info = bundle.inspect();
    EXPECT_TRUE(info.valid) << info.problem.value_or("");
    EXPECT_TRUE(info.adhoc);
    EXPECT_EQ(info.teamID, std::nullopt);
    EXPECT_EQ(info.summary(), "ad-hoc 签名");

    writeFile(bundle.app() / "Contents/Resources/app/main.py", "print('other')\n");
    EXPECT_EQ(bundle.inspect().problem, "文件被改动：Contents/Resources/app/main.py");
}

// One kind of damage. change gets the bundle's root after sealing, and problem is the exact text
// expected from inspect(). name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct Tamper {
    const char* name;
    std::function<void(const fs::path& app)> change;
    const char* problem;
};

class CodeSealTamper : public ::testing::TestWithParam<Tamper> {};

// Runs once for each Tamper below, on a fresh bundle, so that one kind of damage cannot hide
// another.
TEST_P(CodeSealTamper, IsRejected) {
    BundleFixture bundle;
    bundle.seal();
    GetParam().change(bundle.app());

    const SigningInfo info = bundle.inspect();
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.problem, GetParam().problem);
    // The facts still name who sealed it; the verdict refuses it for the damage.
    EXPECT_EQ(info.teamID, kTeam);
    // A valid running copy with the same team and identifier, so the damage is the one ground left
    // for refusing the candidate.
    SigningInfo running;
    running.identifier = kBundleID;
    running.teamID = kTeam;
    running.valid = true;
    EXPECT_EQ(
        CodeCheck::verdict(running, info, std::nullopt, kBundleID),
        CodeCheck::Verdict::reject(std::string("新版本的代码签名无效：") + GetParam().problem));
}

// The problems give paths relative to the bundle's root. Several cases leave every file's bytes as
// they were and change just a mode, a link or the set of names, which digests of file content
// alone would miss.
INSTANTIATE_TEST_SUITE_P(
    Bundle,
    CodeSealTamper,
    ::testing::Values(
        Tamper{"ChangedByte",
               [](const fs::path& app) {
                   // Same size, one byte different.
                   writeFile(app / "Contents/Resources/app/main.py", "print('larkspirf')\n");
               },
               "文件被改动：Contents/Resources/app/main.py"},
        Tamper{"AppendedByte",
               [](const fs::path& app) {
                   // The stream is a temporary, closed at the end of the statement, so the added
                   // byte is in the file before inspect() reads it.
                   std::ofstream(app / "Contents/Info.plist", std::ios::app) << " ";
               },
               "文件被改动：Contents/Info.plist"},
        Tamper{"ExtraFile",
               [](const fs::path& app) {
                   // Python's start-up imports a module of this name when it is on the module
                   // path, so an added file could run code with all sealed files intact.
                   writeFile(app / "Contents/Resources/app/sitecustomize.py", "import os\n");
               },
               "多了文件：Contents/Resources/app/sitecustomize.py"},
        Tamper{"ExtraFileWithRawName",
               [](const fs::path& app) {
                   // Shown without the bytes that are no text, so the reason stays valid UTF-8.
                   writeFile(app / "Contents/Resources/bad\xff\x01name", "");
               },
               "多了文件：Contents/Resources/bad??name"},
        Tamper{"ExtraFolder",
               [](const fs::path& app) { fs::create_directory(app / "Contents/Plugins"); },
               "多了文件：Contents/Plugins"},
        Tamper{"ExtraFileBesideTheSeal",
               [](const fs::path& app) { writeFile(app / "Contents/_CodeSignature/extra", "x"); },
               "多了文件：Contents/_CodeSignature/extra"},
        Tamper{
            "ExtraFifo",
            [](const fs::path& app) { ::mkfifo((app / "Contents/Resources/pipe").c_str(), 0600); },
            "多了文件：Contents/Resources/pipe"},
        Tamper{"MissingFile",
               [](const fs::path& app) { fs::remove(app / "Contents/Resources/desktop/boot.py"); },
               "缺少文件：Contents/Resources/desktop/boot.py"},
        Tamper{"MissingEmptyFolder",
               [](const fs::path& app) { fs::remove(app / "Contents/Resources/empty"); },
               "缺少文件：Contents/Resources/empty"},
        Tamper{
            "ExecutableBitCleared",
            [](const fs::path& app) { ::chmod((app / "Contents/MacOS/Larkspire").c_str(), 0644); },
            "文件权限被改动：Contents/MacOS/Larkspire"},
        Tamper{"ExecutableBitSet",
               [](const fs::path& app) { ::chmod((app / "Contents/Info.plist").c_str(), 0744); },
               "文件权限被改动：Contents/Info.plist"},
        Tamper{
            "SetUserIdBit",
            [](const fs::path& app) { ::chmod((app / "Contents/MacOS/Larkspire").c_str(), 04755); },
            "文件权限被改动：Contents/MacOS/Larkspire"},
        Tamper{"LinkRetargeted",
               [](const fs::path& app) {
                   // The old link must go first, since create_symlink fails on an existing name.
                   // The new target lies inside the bundle, so it is the difference from the
                   // sealed target that counts here.
                   fs::remove(app / "Contents/Resources/current");
                   fs::create_symlink("desktop", app / "Contents/Resources/current");
               },
               "符号链接被改动：Contents/Resources/current"},
        Tamper{"LinkRetargetedOutside",
               [](const fs::path& app) {
                   // Two steps up from Contents/Resources reach the bundle's root, and the other
                   // two leave it. The report is still that the link was changed, as in the case
                   // before.
                   fs::remove(app / "Contents/Resources/current");
                   fs::create_symlink("../../../..", app / "Contents/Resources/current");
               },
               "符号链接被改动：Contents/Resources/current"},
        Tamper{"FileReplacedByLinkToSameContent",
               [](const fs::path& app) {
                   // From Contents/Resources/app, "../../main.py" is Contents/main.py, so reading
                   // through the link gives the sealed bytes. The moved file is also an extra one,
                   // yet the report names the entry that was replaced.
                   fs::rename(app / "Contents/Resources/app/main.py", app / "Contents/main.py");
                   fs::create_symlink("../../main.py", app / "Contents/Resources/app/main.py");
               },
               "文件被改动：Contents/Resources/app/main.py"},
        Tamper{"FolderReplacedByFile",
               [](const fs::path& app) {
                   // The sealed entry is a folder; an empty file under the same name must not pass
                   // for it.
                   fs::remove(app / "Contents/Resources/empty");
                   writeFile(app / "Contents/Resources/empty", "");
               },
               "文件被改动：Contents/Resources/empty"}),
    [](const ::testing::TestParamInfo<Tamper>& info) { return std::string(info.param.name); });

TEST(CodeSeal, EditedSealFailsItsSignature) {
    BundleFixture bundle;
    bundle.seal();
    // Re-pin a changed file in the seal without the developer key.
    writeFile(bundle.app() / "Contents/Resources/app/main.py", "import evil\n");
    SealDocument document = bundle.current();
    // Built without a key: it gives entries that fit the changed file, but no developer signature.
    auto rebuilt = buildSeal(bundle.app(), kBundleID, nullptr, std::nullopt);
    ASSERT_TRUE(rebuilt.ok());
    // The new entries join the old signature and certificate. The files then agree with the seal,
    // so the signature is what must fail.
    document.entries = rebuilt.value().entries;
    writeFile(bundle.sealFile(), document.encode());
    EXPECT_EQ(bundle.inspect().problem, "签名与内容不符");
}

TEST(CodeSeal, CertificateMustComeFromAnAnchor) {
    BundleFixture bundle;
    const SealKey rogue = SealKey::generate();
    // The seal is complete, but its certificate comes from a key that is not among the anchors
    // used by inspect().
    bundle.seal(kTeam, kBundleID, &rogue);
    const SigningInfo info = bundle.inspect();
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.problem, "开发者证书不是受信任的发行方签发的");

    // Another key's genuine certificate does not make a seal by this key valid.
    BundleFixture other;
    other.seal();
    SealDocument document = other.current();
    const SealKey thief = SealKey::generate();
    // The certificate stays the genuine one, so its issuer is still accepted. What fails is the
    // signature, which was made by a key other than the certified one.
    document.signature = encodeBase64(thief.sign(document.signedMessage()));
    writeFile(other.sealFile(), document.encode());
    EXPECT_EQ(other.inspect().problem, "签名与内容不符");
}

TEST(CodeSeal, NoAnchorsTrustNoCertificate) {
    BundleFixture bundle;
    bundle.seal();
    // Calls CodeCheck directly to pass an empty anchor list. Empty means that no issuer is
    // accepted, not that the check is skipped: a seal that is valid with the fixture's anchors
    // fails here.
    const SigningInfo info = CodeCheck::inspect(bundle.app(), std::nullopt, {});
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.problem, "开发者证书不是受信任的发行方签发的");
}

TEST(CodeSeal, RequirementPinsTeamAndIdentifier) {
    // seal decides who signs and for which identifier. An empty problem means that the requirement
    // must be met, and the loop derives the expected valid from it.
    struct Case {
        const char* name;
        std::function<void(BundleFixture&)> seal;
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases = {
        {"same team", [](BundleFixture& b) { b.seal(); }, std::nullopt},
        {"certificate for another team", [](BundleFixture& b) { b.seal("OTHERTEAM1"); },
         "签名身份不符（Team ID 是 OTHERTEAM1，要求是 ABCDE12345）"},
        {"ad-hoc where a team is required", [](BundleFixture& b) { b.sealAdhoc(); },
         "签名身份不符（没有开发者证书）"},
        {"other identifier", [](BundleFixture& b) { b.seal(kTeam, "com.example.other"); },
         "签名身份不符（签名标识是 com.example.other，要求是 com.quendal.larkspire）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleFixture bundle;
        c.seal(bundle);
        // The bundle is intact in each case, so a problem can come just from the required team or
        // identifier.
        const SigningInfo info = bundle.inspect(kTeam);
        EXPECT_EQ(info.valid, !c.problem);
        EXPECT_EQ(info.problem, c.problem);
    }
}

TEST(CodeSeal, DamageIsReportedBeforeAnUnmetRequirement) {
    BundleFixture bundle;
    // Two things are wrong, the team and the extra file added next. The extra file must be the one
    // reported, so a damaged bundle is not described as merely signed by someone else.
    bundle.seal("OTHERTEAM1");
    writeFile(bundle.app() / "Contents/Resources/app/extra.py", "");
    EXPECT_EQ(bundle.inspect(kTeam).problem, "多了文件：Contents/Resources/app/extra.py");
}

TEST(CodeSeal, MissingOrUnreadableSeal) {
    BundleFixture unsealed;
    const SigningInfo none = unsealed.inspect(kTeam);
    // The fields are identifier, team, adhoc, valid and problem. A requirement was given too, but
    // the missing seal is what gets reported.
    EXPECT_EQ(none, (SigningInfo{std::nullopt, std::nullopt, false, false, "没有代码签名"}));
    SigningInfo running{kBundleID, kTeam, false, true, std::nullopt};
    EXPECT_EQ(CodeCheck::verdict(running, none, std::nullopt, kBundleID).reason,
              "新版本的代码签名无效：没有代码签名");

    // spoil rewrites the seal of a bundle that was valid, leaving the other files alone.
    struct Case {
        const char* name;
        std::function<void(BundleFixture&)> spoil;
    };
    const std::vector<Case> cases = {
        {"truncated",
         [](BundleFixture& b) {
             const std::string bytes = readWholeFile(b.sealFile());
             writeFile(b.sealFile(), bytes.substr(0, bytes.size() / 2));
         }},
        {"empty", [](BundleFixture& b) { writeFile(b.sealFile(), ""); }},
        {"garbage", [](BundleFixture& b) { writeFile(b.sealFile(), "\x89PNG\r\n\x1a\n"); }},
        {"not canonical",
         [](BundleFixture& b) { writeFile(b.sealFile(), readWholeFile(b.sealFile()) + "\n"); }},
        {"unknown member",
         [](BundleFixture& b) {
             std::string bytes = readWholeFile(b.sealFile());
             // Position 1 is just behind the opening brace, so the text starts with {"aa":1, and
             // stays well-formed JSON. It is refused all the same.
             bytes.insert(1, "\"aa\":1,");
             writeFile(b.sealFile(), bytes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleFixture bundle;
        bundle.seal();
        c.spoil(bundle);
        const SigningInfo info = bundle.inspect();
        EXPECT_FALSE(info.valid);
        EXPECT_EQ(info.problem, "签名文件格式不对");
        // A seal that cannot be decoded yields no facts at all, unlike damaged content, where the
        // team is still named.
        EXPECT_EQ(info.identifier, std::nullopt);
        EXPECT_EQ(info.teamID, std::nullopt);
        EXPECT_FALSE(info.adhoc);
    }

    // A link in place of the seal is not followed, even to a valid seal.
    BundleFixture linked;
    linked.seal();
    fs::rename(linked.sealFile(), linked.folder() / "seal.json");
    // The link leads to the very bytes that made a valid seal before the move, so the refusal is
    // due to the link itself.
    fs::create_symlink(linked.folder() / "seal.json", linked.sealFile());
    EXPECT_FALSE(linked.inspect().valid);
}

TEST(CodeSeal, RequirementThatDoesNotCompile) {
    BundleFixture bundle;
    bundle.seal();
    const SigningInfo info =
        CodeCheck::inspect(bundle.app(), std::string("anchor trusted and"), bundle.anchors());
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.problem, "签名要求写法不对");
    // The seal was still read, so the team is known although the requirement could not be applied.
    EXPECT_EQ(info.teamID, kTeam);
}

TEST(CodeSeal, LinkLeavingTheBundleIsRefusedEvenWhenSigned) {
    BundleFixture bundle;
    bundle.seal();
    SealDocument document = bundle.current();
    // From Contents/Resources, "../.." is the bundle's root and the third step leaves it.
    fs::create_symlink("../../../secrets", bundle.app() / "Contents/Resources/out");
    // The entry repeats the target on disk and the document is signed again below, so neither
    // comparison with the files nor the signature can refuse it. That leaves the rule about links.
    document.entries["Contents/Resources/out"] = {SealEntry::Type::link, "", 0, false,
                                                  "../../../secrets"};
    bundle.writeSigned(document);
    EXPECT_EQ(bundle.inspect().problem, "符号链接指向包外：Contents/Resources/out");

    // The sealer refuses to make such a seal in the first place.
    auto refused = buildSeal(bundle.app(), kBundleID, nullptr, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "符号链接指向包外：Contents/Resources/out");
}

// Works on entries alone, without a disk. Each case asks whether Contents/a, followed step by step
// through other links, ends in a permitted place.
TEST(CodeSeal, LinkResolutionFollowsLinksLikeTheKernel) {
    using Entries = std::map<std::string, SealEntry>;
    auto link = [](std::string target) {
        return SealEntry{SealEntry::Type::link, "", 0, false, std::move(target)};
    };
    const SealEntry dir{SealEntry::Type::directory, "", 0, false, ""};
    struct Case {
        const char* name;
        Entries entries;
        bool inside;
    };
    // Folding ".." as text would misjudge some of these. With b leading to "..", the target
    // "b/../.." goes to the bundle's root and then two levels above it, though as text it ends at
    // the root. With b leading to x/y, the same target ends at Contents. The path "/usr/../etc"
    // starts in the system tree but leaves it, and a loop must give false instead of running on.
    const std::vector<Case> cases = {
        {"sibling", {{"Contents", dir}, {"Contents/a", link("../Contents/MacOS")}}, true},
        {"bundle root", {{"Contents", dir}, {"Contents/a", link("..")}}, true},
        {"above the root", {{"Contents", dir}, {"Contents/a", link("../..")}}, false},
        {"system tree", {{"Contents/a", link("/usr/lib/python3.11")}}, true},
        {"other absolute", {{"Contents/a", link("/etc/passwd")}}, false},
        {"dot-dot in system path", {{"Contents/a", link("/usr/../etc")}}, false},
        {"through a link to the root",
         {{"Contents", dir}, {"Contents/b", link("..")}, {"Contents/a", link("b/../..")}},
         false},
        {"through a deeper link",
         {{"Contents", dir},
          {"Contents/x/y", dir},
          {"Contents/b", link("x/y")},
          {"Contents/a", link("b/../..")}},
         true},
        {"into the system tree through a link",
         {{"Contents/python", link("/usr/lib/python3.11")}, {"Contents/a", link("python/os.py")}},
         true},
        {"loop", {{"Contents/a", link("b")}, {"Contents/b", link("a")}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linkStaysInside(c.entries, "Contents/a"), c.inside);
    }
}

TEST(CodeSeal, DecodeIsStrict) {
    BundleFixture bundle;
    bundle.seal();
    const SealDocument good = bundle.current();
    // The unmodified document must decode, or the refusals below would show nothing.
    ASSERT_TRUE(SealDocument::decode(good.encode()));

    // Adds one entry to a copy of the good document without signing it again. A stale signature is
    // not what decoding refuses: the edited seal in an earlier test gets as far as the signature
    // check.
    auto withEntry = [&](const std::string& path, SealEntry entry) {
        SealDocument document = good;
        document.entries[path] = std::move(entry);
        return document.encode();
    };
    // A well-formed entry, with 64 lower-case hex digits as for a SHA-256 digest, so just the path
    // can be at fault in the cases that use it.
    const SealEntry file{SealEntry::Type::file, std::string(64, 'a'), 1, false, ""};
    // A certificate and a signature must come together. This copy loses the signature and the next
    // one the certificate; an ad-hoc seal has neither.
    SealDocument unsigned_ = good;
    unsigned_.signature.reset();
    SealDocument adhocSigned = good;
    adhocSigned.certificate.reset();
    SealDocument upperHex = good;
    // The same digest length and valid hex digits, but in upper case: one digest must have one
    // spelling.
    upperHex.entries["Contents/Info.plist"].sha256 = std::string(64, 'A');

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"parent path", withEntry("../outside", file)},
        {"absolute path", withEntry("/etc/passwd", file)},
        {"empty component", withEntry("Contents//x", file)},
        {"the seal itself", withEntry("Contents/_CodeSignature/seal.json", file)},
        {"certificate without signature", unsigned_.encode()},
        {"signature without certificate", adhocSigned.encode()},
        {"upper-case digest", upperHex.encode()},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SealDocument::decode(bytes));
    }
}

TEST(CodeSeal, RequirementGrammar) {
    // Compiles what requirement() writes, so the writer and the parser must change together.
    const auto full = SealRequirement::compile(CodeCheck::requirement(kTeam, kBundleID));
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->anchorTrusted);
    EXPECT_EQ(full->identifier, kBundleID);
    EXPECT_EQ(full->team, kTeam);
    EXPECT_TRUE(SealRequirement::compile("identifier \"a.b\""));

    // Text is refused unless the whole of it is understood: missing or doubled conditions, "or",
    // unquoted or escaped names, and a certificate field other than subject.OU.
    for (const char* bad :
         {"", "anchor", "anchor trusted and", "and anchor trusted", "identifier a.b",
          "identifier \"a.b", "identifier \"a\\\"b\"", "anchor trusted or identifier \"x\"",
          "identifier \"x\" and identifier \"y\"", "certificate leaf[subject.CN] = \"T\""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SealRequirement::compile(bad));
    }
}

TEST(CodeCheck, RequirementText) {
    EXPECT_EQ(CodeCheck::requirement("ABCDE12345", "com.quendal.larkspire"),
              "anchor trusted and identifier \"com.quendal.larkspire\" and certificate "
              "leaf[subject.OU] = \"ABCDE12345\"");
}

TEST(CodeCheck, RunningApplicationFacts) {
    // No bundle path at all: the facts say ad-hoc and not valid, and no team can be taken from
    // them.
    const SigningInfo outside = CodeCheck::running(std::nullopt);
    EXPECT_EQ(outside,
              (SigningInfo{std::nullopt, std::nullopt, true, false, "读不出本程序的签名"}));

    BundleFixture unsealed;
    // Differs from inspect() on the same kind of bundle: a missing seal leaves valid true here,
    // with a problem beside it. The summary then shows "?" for the team.
    const SigningInfo unreadable = CodeCheck::running(unsealed.app());
    EXPECT_EQ(unreadable, (SigningInfo{std::nullopt, std::nullopt, false, true, "读不出签名信息"}));
    EXPECT_EQ(unreadable.summary(), "Developer ID（Team ID ?）");

    BundleFixture sealed;
    sealed.seal();
    // The running copy's content is not checked again.
    writeFile(sealed.app() / "Contents/Resources/app/main.py", "changed\n");
    EXPECT_EQ(CodeCheck::running(sealed.app()),
              (SigningInfo{kBundleID, kTeam, false, true, std::nullopt}));

    BundleFixture adhoc;
    adhoc.sealAdhoc();
    // The identifier is known even without a certificate, since the seal carries it.
    EXPECT_EQ(CodeCheck::running(adhoc.app()),
              (SigningInfo{kBundleID, std::nullopt, true, true, std::nullopt}));
}

TEST(CodeCheck, Summary) {
    EXPECT_EQ((SigningInfo{std::nullopt, std::nullopt, false, false, "坏了"}).summary(),
              "签名无效（坏了）");
    // An invalid result without a problem leaves the brackets empty here, while verdict() puts a
    // text for an unknown reason in its place.
    EXPECT_EQ((SigningInfo{std::nullopt, std::nullopt, false, false, std::nullopt}).summary(),
              "签名无效（）");
}

TEST(CodeCheck, Verdicts) {
    const SigningInfo teamA{kBundleID, "AAAAAAAAAA", false, true, std::nullopt};
    const SigningInfo teamB{kBundleID, "BBBBBBBBBB", false, true, std::nullopt};
    const SigningInfo adhoc{kBundleID, std::nullopt, true, true, std::nullopt};
    const std::string adhocWarning =
        "新版本是 ad-hoc 签名（内测版，还没有 Developer ID）：只凭签名的更新信息里的 SHA-256 核对";
    using V = CodeCheck::Verdict;
    // pinned is the team demanded from outside; when empty, the running application's own team is
    // what counts.
    struct Case {
        const char* name;
        SigningInfo running;
        SigningInfo candidate;
        std::optional<std::string> pinned;
        V verdict;
    };
    // With team A running and B pinned, a candidate of B passes and one of A is refused, so the
    // pin replaces the running team. With no pin and an ad-hoc application no team is demanded: a
    // team candidate passes silently and an ad-hoc one with the warning. Invalid candidates and
    // wrong or absent identifiers are refused even when the team matches.
    const std::vector<Case> cases = {
        {"same team", teamA, teamA, std::nullopt, V::accept()},
        {"other team", teamA, teamB, std::nullopt,
         V::reject("新版本不是同一个开发者签名的（需要 Team ID AAAAAAAAAA，实际是 BBBBBBBBBB）")},
        {"ad-hoc candidate of a team app", teamA, adhoc, std::nullopt,
         V::reject("新版本不是同一个开发者签名的（需要 Team ID AAAAAAAAAA，实际是 ad-hoc 签名）")},
        {"ad-hoc app, ad-hoc candidate", adhoc, adhoc, std::nullopt, V::accept(adhocWarning)},
        {"ad-hoc app, team candidate", adhoc, teamB, std::nullopt, V::accept()},
        {"pin overrides the running team", teamA, teamB, "BBBBBBBBBB", V::accept()},
        {"pin applies to an ad-hoc app", adhoc, adhoc, "BBBBBBBBBB",
         V::reject("新版本不是同一个开发者签名的（需要 Team ID BBBBBBBBBB，实际是 ad-hoc 签名）")},
        {"pin refuses the running team", teamA, teamA, "BBBBBBBBBB",
         V::reject("新版本不是同一个开发者签名的（需要 Team ID BBBBBBBBBB，实际是 AAAAAAAAAA）")},
        {"invalid candidate",
         teamA,
         {kBundleID, "AAAAAAAAAA", false, false, std::nullopt},
         std::nullopt,
         V::reject("新版本的代码签名无效：未知原因")},
        {"other identifier",
         teamA,
         {"com.example.x", "AAAAAAAAAA", false, true, std::nullopt},
         std::nullopt,
         V::reject("新版本的代码签名身份是 com.example.x，不是 com.quendal.larkspire")},
        {"no identifier",
         teamA,
         {std::nullopt, "AAAAAAAAAA", false, true, std::nullopt},
         std::nullopt,
         V::reject("新版本的代码签名身份是 （无），不是 com.quendal.larkspire")},
        {"candidate without team, not ad-hoc",
         teamA,
         {kBundleID, std::nullopt, false, true, std::nullopt},
         std::nullopt,
         V::reject("新版本不是同一个开发者签名的（需要 Team ID AAAAAAAAAA，实际是 无）")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CodeCheck::verdict(c.running, c.candidate, c.pinned, kBundleID), c.verdict);
    }
    // The choice behind the cases above, tried alone: the pin if there is one, else the running
    // team, else none.
    EXPECT_EQ(CodeCheck::requiredTeam(adhoc, std::nullopt), std::nullopt);
    EXPECT_EQ(CodeCheck::requiredTeam(teamA, std::nullopt), "AAAAAAAAAA");
    EXPECT_EQ(CodeCheck::requiredTeam(adhoc, "BBBBBBBBBB"), "BBBBBBBBBB");
}

}  // namespace
}  // namespace larkspire::update
