#include "platform/plist.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace larkspire::platform {
namespace {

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
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("com.quendal.larkspire"));
    plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string("1.4.2"));
    plist_dict_set_item(dict, "LarkspireDataVersion", plist_new_uint(3));
    plist_dict_set_item(dict, "LSUIElement", plist_new_bool(1));
    plist_dict_set_item(dict, "Empty", plist_new_string(""));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    std::string result(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(dict);
    return result;
}

TEST(PropertyListTest, XmlAndBinaryFormsReadTheSameAndOnlyStringsCount) {
    for (const std::string& bytes : {std::string(kInfoPlist), binaryForm()}) {
        SCOPED_TRACE(bytes.substr(0, 8));
        auto list = PropertyList::parse(bytes);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->string("CFBundleIdentifier"), "com.quendal.larkspire");
        EXPECT_EQ(list->string("CFBundleShortVersionString"), "1.4.2");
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
    for (const std::string& bytes :
         {std::string(), std::string("not a plist at all"), std::string(arrayPlist),
          std::string("bplist00garbage"), std::string(kInfoPlist).substr(0, 200)}) {
        EXPECT_FALSE(PropertyList::parse(bytes).has_value()) << bytes;
    }
}

TEST(PropertyListTest, ReadFileFromDisk) {
    testing::TempDir dir;
    testing::writeTextFile(dir / "Info.plist", kInfoPlist);
    auto list = PropertyList::readFile(dir / "Info.plist");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->string("CFBundleShortVersionString"), "1.4.2");
    EXPECT_FALSE(PropertyList::readFile(dir / "missing.plist").has_value());
    EXPECT_FALSE(PropertyList::readFile(dir.path()).has_value()) << "a folder";
}

}  // namespace
}  // namespace larkspire::platform
