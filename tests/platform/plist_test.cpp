/*
 * Checks PropertyList on lists written as XML text, built through libplist, or made by the
 * binaryPlistWithUtf16String helper. Parsing succeeds only when the root is a dictionary; string
 * then gives the text of string members and nothing for the rest, and contains tells a missing
 * member from one of another type. Further tests feed it damaged input and NUL bytes, which must
 * end in a refusal or a failed lookup and never in an abort, and the last one reads from disk.
 */
#include "platform/plist.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/binary_plist.h"
#include "support/temp_dir.h"

namespace larkspire::platform {
namespace {

// Shared by several tests: parsed whole, cut short as damaged input, and written to disk.
// binaryForm repeats these members except Nested, so a check that runs on both forms can use only
// the common ones.
const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleIdentifier</key><string>com.quendal.larkspire</string>
    <key>CFBundleShortVersionString</key><string>1.4.2</string>
    <key>LarkspireDataVersion</key><integer>3</integer>
    <key>LSUIElement</key><true/>
    <key>Empty</key><string></string>
    <key>Nested</key><dict><key>x</key><string>y</string></dict>
</dict>
</plist>
)";

std::string binaryForm() {
    plist_t dict = plist_new_dict();
    // The dictionary takes ownership of each node put into it, so the single plist_free below
    // releases them all.
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("com.quendal.larkspire"));
    plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string("1.4.2"));
    plist_dict_set_item(dict, "LarkspireDataVersion", plist_new_uint(3));
    plist_dict_set_item(dict, "LSUIElement", plist_new_bool(1));
    plist_dict_set_item(dict, "Empty", plist_new_string(""));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    // The binary form contains zero bytes, so the string needs the explicit length. It copies the
    // data, which lets the libplist buffer be freed right after.
    std::string result(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(dict);
    return result;
}

TEST(PropertyListTest, XmlAndBinaryFormsReadTheSameAndOnlyStringsCount) {
    for (const std::string& bytes : {std::string(kInfoPlist), binaryForm()}) {
        // The first eight bytes name the form in a failure message: "<?xml ve" for the text and
        // "bplist00" for the binary one.
        SCOPED_TRACE(bytes.substr(0, 8));
        auto list = PropertyList::parse(bytes);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->string("CFBundleIdentifier"), "com.quendal.larkspire");
        EXPECT_EQ(list->string("CFBundleShortVersionString"), "1.4.2");
        // An empty string is a value of its own and must not be reported like a missing member.
        EXPECT_EQ(list->string("Empty"), "");
        // Present, but not strings.
        EXPECT_TRUE(list->contains("LarkspireDataVersion"));
        EXPECT_EQ(list->string("LarkspireDataVersion"), std::nullopt);
        EXPECT_TRUE(list->contains("LSUIElement"));
        EXPECT_EQ(list->string("LSUIElement"), std::nullopt);
        EXPECT_FALSE(list->contains("Missing"));
        EXPECT_EQ(list->string("Missing"), std::nullopt);
    }
}

TEST(PropertyListTest, NoDictionaryNoList) {
    const char* arrayPlist =
        R"(<?xml version="1.0"?><plist version="1.0"><array><string>a</string></array></plist>)";
    // In order: no bytes at all, plain text, a well-formed list whose root is an array, the binary
    // signature with nothing valid behind it, and the XML list cut after 200 bytes, before its
    // dictionary is closed.
    for (const std::string& bytes :
         {std::string(), std::string("not a plist at all"), std::string(arrayPlist),
          std::string("bplist00garbage"), std::string(kInfoPlist).substr(0, 200)}) {
        EXPECT_FALSE(PropertyList::parse(bytes).has_value()) << bytes;
    }
}

// libplist's string getter asserts on a NUL inside a string: such a list is
// refused, in either form, instead of aborting the reader.
TEST(PropertyListTest, StringWithANulByteIsRefused) {
    // Built by count, because a "\0" literal converted to std::string would end at the NUL and
    // give an empty string.
    const std::string nul(1, '\0');
    const std::string xmlHead = R"(<?xml version="1.0"?><plist version="1.0"><dict>)";
    // The NUL sits in turn in the identifier, in another member, at the end and in the middle. The
    // second row matters because parse must look at all the strings, not just the one a caller
    // will ask for.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"xml, identifier", xmlHead + "<key>CFBundleIdentifier</key><string>com.quendal" + nul +
                                "larkspire</string></dict></plist>"},
        {"xml, other member",
         xmlHead +
             "<key>CFBundleIdentifier</key><string>com.quendal.larkspire</string>"
             "<key>CFBundleName</key><string>" +
             nul + "</string></dict></plist>"},
        {"binary UTF-16, trailing NUL",
         larkspire::testing::binaryPlistWithUtf16String("CFBundleIdentifier", "com.quendal" + nul)},
        {"binary UTF-16, inner NUL",
         larkspire::testing::binaryPlistWithUtf16String("CFBundleIdentifier", "com" + nul + "x")},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(PropertyList::parse(bytes).has_value());
    }
    // The same builder without a NUL gives a list that reads: the refusal is the NUL's.
    auto clean = PropertyList::parse(
        larkspire::testing::binaryPlistWithUtf16String("CFBundleIdentifier", "com.quendal.x"));
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->string("CFBundleIdentifier"), "com.quendal.x");
}

// libplist's key getter asserts on a NUL inside a key as well: the reader does
// not fetch keys, it looks members up by their names, and such a key matches
// no whole name.
TEST(PropertyListTest, KeyWithANulByteDoesNotAbortTheReader) {
    // The length counts 8 characters for CFBundle, 1 for the NUL and 10 for Identifier. Without it
    // the string would stop at CFBundle and the test would lose its point.
    const std::string key("CFBundle\0Identifier", 19);
    const auto list = PropertyList::parse(
        larkspire::testing::binaryPlistWithUtf16String(key, "com.quendal.larkspire"));
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->contains("CFBundleIdentifier"));
    EXPECT_EQ(list->string("CFBundleIdentifier"), std::nullopt);
}

TEST(PropertyListTest, ReadFileFromDisk) {
    testing::TempDir dir;
    testing::writeTextFile(dir / "Info.plist", kInfoPlist);
    auto list = PropertyList::readFile(dir / "Info.plist");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->string("CFBundleShortVersionString"), "1.4.2");
    EXPECT_FALSE(PropertyList::readFile(dir / "missing.plist").has_value());
    // On Linux a folder can be opened for reading and fails only when it is read, so this is a
    // separate case from the missing file.
    EXPECT_FALSE(PropertyList::readFile(dir.path()).has_value()) << "a folder";
}

}  // namespace
}  // namespace larkspire::platform
