// The INF reader, and the package's INF read with it: its bytes, its sections in order and the
// values the installation and the removal rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "setup_common/identity.h"
#include "setup_common/inf.h"

namespace ostrelle::setup {
namespace {

// Holds the driver package's INF against the names and values the setup code uses. The InfReader
// tests pin the parser on small texts, and the PackageInf tests then read the real file from the
// source tree through it. Line endings and banners are checked on the raw text instead, which is
// why the file is opened in binary mode. A file that cannot be opened gives an empty string, which
// the byte test refuses first.
std::string package_inf() {
    std::ifstream in(std::filesystem::path(OSTRELLE_SOURCE_DIR) / "corvane/payload/driver/ostrelle_353e0825.inf",
                     std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(InfReader, SectionsFieldsQuotesAndStrings) {
    // One text holds all the syntax under test. The strings section comes last and is still
    // applied to the lines above it, to keys as well as values, so the whole text must be read
    // before names are replaced.
    auto inf = Inf::parse(
        "; comment\r\n[Version]\r\nSignature=\"$WINDOWS NT$\" ; trailing\r\n[Models]\r\n%Name% = Install, \"a,b\", \"x\"\"y\"\r\n"
        "bare line\r\nlong = one, \\\r\n  two\r\nDir = %12%\\%File%\r\n[strings]\r\nName=\"The name\"\r\nFile = f.sys\r\n");
    ASSERT_TRUE(inf) << inf.error().message();
    // Section and key are found whatever their case, and the quotes and the trailing comment are
    // gone from the value.
    EXPECT_EQ(inf->value("version", "signature"), "$WINDOWS NT$");
    const auto fields = inf->fields("Models", "The name");
    ASSERT_TRUE(fields);
    // A comma inside quotes does not split the field, and a doubled quote inside quotes stands for
    // one: "x""y" reads as x"y.
    EXPECT_EQ(*fields, (std::vector<std::string>{"Install", "a,b", "x\"y"}));
    // A line without an equals sign still counts as an entry, with the line as its one field, so
    // positions in entries follow the file.
    EXPECT_EQ(inf->section("Models")->entries[1].fields, std::vector<std::string>{"bare line"});
    EXPECT_EQ(*inf->fields("Models", "long"), (std::vector<std::string>{"one", "two"}));
    // The numeric %12% is a directory id that Windows resolves, so it stays as written, while
    // %File% is replaced. Looking the number up as a string would refuse the line.
    EXPECT_EQ(inf->value("Models", "Dir"), "%12%\\f.sys");
}

TEST(InfReader, RefusesWhatWindowsWouldNotRead) {
    // In order: an entry before any section, a header without its bracket, a quote left open, a
    // name that no strings section defines, and a section repeated in another case.
    EXPECT_FALSE(Inf::parse("key = value\r\n[Version]\r\n"));
    EXPECT_FALSE(Inf::parse("[Version\r\n"));
    EXPECT_FALSE(Inf::parse("[A]\r\nx = \"open\r\n"));
    EXPECT_FALSE(Inf::parse("[A]\r\nx = %Missing%\r\n"));
    EXPECT_FALSE(Inf::parse("[A]\r\n[a]\r\n"));
}

TEST(PackageInf, IsAsciiWithCrlfAndNoByteOrderMark) {
    const std::string text = package_inf();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(static_cast<unsigned char>(text[0]), 0xEF);
    for (std::size_t i = 0; i < text.size(); ++i) {
        ASSERT_LT(static_cast<unsigned char>(text[i]), 0x80) << "offset " << i;
        // Line feed and carriage return are each checked for their partner, so either one alone
        // fails. The bounds come first in each condition, so the neighbour is never read outside
        // the text.
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "offset " << i;
        }
        if (text[i] == '\r') {
            ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "offset " << i;
        }
    }
}

TEST(PackageInf, SectionsInOrderWithTheirBanners) {
    const std::string text = package_inf();
    auto inf = Inf::parse(text);
    ASSERT_TRUE(inf) << inf.error().message();
    std::vector<std::string> names;
    // The comparison is exact, so adding, renaming or moving a section in the INF needs the same
    // change in this list.
    for (const InfSection& section : inf->sections()) names.push_back(section.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Version", "Manufacturer", "DevSection.NTx86", "DevSection.NTamd64", "DevInst.NT",
                                        "DevInst.NT.HW", "DevInst.NT.Interfaces", "Interface.Render", "Interface.Render.AddReg",
                                        "Interface.RenderTopology", "Interface.RenderTopology.AddReg", "Interface.Capture",
                                        "Interface.Capture.AddReg", "Interface.CaptureTopology",
                                        "Interface.CaptureTopology.AddReg", "Interface.Topology.EndpointProperties.AddReg",
                                        "DevInst.NT.Services", "SrvInstSection", "DevInst.AddReg", "DevInst.HW.AddReg", "DevInst.Properties",
                                        "SourceDisksNames", "SourceDisksFiles.x86", "SourceDisksFiles.amd64",
                                        "DestinationDirs", "DevInst.DriverModules", "Strings"}));
    // Each banner stands right before the first section of its group.
    const std::vector<std::pair<std::string, std::string>> banners = {
        {"; Devices", "[DevSection.NTx86]"},          {"; Interfaces", "[DevInst.NT.Interfaces]"},
        {"; Services", "[DevInst.NT.Services]"},      {"; Registry data", "[DevInst.AddReg]"},
        {"; Files", "[SourceDisksNames]"},            {"; Strings", "[Strings]"},
    };
    for (const auto& [banner, section] : banners) {
        // The banner must fill a whole line. The first bracket after it must then sit at the
        // offset of the section's header, so neither another section nor a bracket in a comment
        // may come between.
        const auto at = text.find("\r\n" + banner + "\r\n");
        ASSERT_NE(at, std::string::npos) << banner;
        EXPECT_EQ(text.find('[', at), text.find(section)) << banner;
    }
    // Searched in the raw text, so the name between percent signs is still unreplaced and both
    // backslashes are there.
    EXPECT_NE(text.find("HKR, \"MSEP\\\\0\", %PKEY_AudioEndpoint_Association%"), std::string::npos);
}

TEST(PackageInf, TheValuesTheToolsRelyOn) {
    auto inf = Inf::parse(package_inf());
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->value("Version", "Class"), "MEDIA");
    EXPECT_EQ(inf->value("Version", "ClassGUID"), "{4d36e96c-e325-11ce-bfc1-08002be10318}");
    // The driver's date and version, which must be changed here together with the INF.
    EXPECT_EQ(*inf->fields("Version", "DriverVer"), (std::vector<std::string>{"03/04/2020", "1.0.1.1117"}));
    // Compared with the constant from identity.h and not a literal, so the setup code and the
    // package cannot drift apart unnoticed; the hardware id, service name and driver file name
    // below are treated alike.
    EXPECT_EQ(inf->value("Version", "CatalogFile"), kCatalogFileName);
    EXPECT_EQ(*inf->fields("Manufacturer", "Drennick"), (std::vector<std::string>{"DevSection", "NTx86", "NTamd64"}));
    // Both architectures must lead to the same install section and hardware id.
    for (const char* models : {"DevSection.NTx86", "DevSection.NTamd64"}) {
        EXPECT_EQ(*inf->fields(models, "Ostrelle"), (std::vector<std::string>{"DevInst", std::string(kHardwareId)}));
    }
    // AddInterface is repeated in this section, so all its lines are collected in file order. The
    // count is asserted before the loop indexes them; field 1, after the interface category, is
    // the reference string.
    const auto interfaces = inf->entries("DevInst.NT.Interfaces", "AddInterface");
    ASSERT_EQ(interfaces.size(), 8u);
    const std::vector<std::string> references = {"wave_r", "wave_r", "wave_r", "topo_r", "wave_c", "wave_c", "wave_c", "topo_c"};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(interfaces[i]->fields[1], references[i]);
    EXPECT_EQ(*inf->fields("DevInst.NT.Services", "AddService"), (std::vector<std::string>{std::string(kServiceName), "0x2", "SrvInstSection"}));
    EXPECT_EQ(inf->value("SrvInstSection", "ServiceType"), "1");
    EXPECT_EQ(inf->value("SrvInstSection", "StartType"), "3");
    EXPECT_EQ(inf->value("SrvInstSection", "ErrorControl"), "1");
    // The 12 here and the one under DestinationDirs below must agree, or the service would point
    // to a folder the driver was not copied to.
    EXPECT_EQ(inf->value("SrvInstSection", "ServiceBinary"), "%12%\\ostrelle_353e0825.sys");
    // Taken by position, so a line inserted above it in the section breaks this check. Empty
    // fields are kept: root, subkey, value name, flags, data.
    const auto& driver = inf->section("DevInst.AddReg")->entries[1].fields;
    EXPECT_EQ(driver, (std::vector<std::string>{"HKR", "", "Driver", "", std::string(kDriverFileName)}));
    EXPECT_EQ(*inf->fields("SourceDisksFiles.x86", "ostrelle_353e0825.sys"), (std::vector<std::string>{"222", "\\x86"}));
    // The section is named after amd64 but its folder is x64.
    EXPECT_EQ(*inf->fields("SourceDisksFiles.amd64", "ostrelle_353e0825.sys"), (std::vector<std::string>{"222", "\\x64"}));
    EXPECT_EQ(inf->value("DestinationDirs", "DevInst.DriverModules"), "12");
    EXPECT_EQ(inf->value("Strings", "RenderFilterName"), "Speakers (Ostrelle)");
    EXPECT_EQ(inf->value("Strings", "CaptureFilterName"), "Microphone (Ostrelle)");
    // The device carries its own security, the rule of the driver's channel-owner check, and only
    // the system may change the driver's files and keys.
    EXPECT_EQ(inf->value("Version", "PnpLockdown"), "1");
    EXPECT_EQ(inf->value("DevInst.NT.HW", "AddReg"), "DevInst.HW.AddReg");
    // Full access for the system and administrators, read and write for interactive users. The
    // semicolons are inside quotes, so they must not be read as the start of a comment.
    EXPECT_EQ(inf->section("DevInst.HW.AddReg")->entries.at(0).fields,
              (std::vector<std::string>{"HKR", "", "Security", "", "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)"}));
    // Nothing under the service's Parameters key.
    EXPECT_EQ(package_inf().find("Parameters"), std::string::npos);
}

}  // namespace
}  // namespace ostrelle::setup
