// The signatures agree with the minisign tool's, both ways and in both forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "config/temp_dir.h"
#include "minisign_signer.h"
#include "update/signature.h"

namespace ostrelle::update {
namespace {

using testing::MinisignSigner;

// Reads in binary mode so that line endings stay as the tool wrote them. A file that cannot be
// opened gives an empty string.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Our keys and signatures are the tool's whole text files wrapped in base64, so they are unwrapped
// before being written to disk for it.
std::string decoded(std::string_view base64) {
    auto bytes = base::base64_decode(base64);
    return std::string(bytes->begin(), bytes->end());
}

class MinisignTool : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so a machine without the tool reports a
        // skip, not a failure.
        if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
        config::testing::write_bytes(dir_ / "package", package_);
    }
    // Changes into the folder first so that the arguments can use bare file names. Zero means the
    // tool succeeded.
    int run(const std::string& arguments) const {
        return std::system(("cd '" + dir_.path().string() + "' && minisign " + arguments + " >/dev/null 2>&1").c_str());
    }

    config::testing::TempDir dir_;
    std::string package_ = std::string(5000, 'p') + "end";
};

TEST_F(MinisignTool, VerifiesOurSignatures) {
    const MinisignSigner signer;
    config::testing::write_bytes(dir_ / "key.pub", decoded(signer.public_key()));
    // The second pass overwrites the signature file, so each form is checked by itself.
    for (bool prehashed : {true, false}) {
        config::testing::write_bytes(dir_ / "package.minisig", decoded(signer.sign(testing::bytes_of(package_), prehashed)));
        EXPECT_EQ(run("-V -p key.pub -m package"), 0) << prehashed;
    }
}

TEST_F(MinisignTool, ItsSignaturesVerifyHere) {
    // A key made for this run only; its secret half goes with the folder.
    ASSERT_EQ(run("-G -W -p key.pub -s key.sec"), 0);
    const std::string key = base::base64_encode(testing::bytes_of(read(dir_ / "key.pub")));
    // With -l the tool signs the package itself instead of its hash, the older form.
    for (const char* form : {"", "-l"}) {
        ASSERT_EQ(run(std::string("-S ") + form + " -s key.sec -m package -t 'file:package'"), 0);
        const std::string signature = base::base64_encode(testing::bytes_of(read(dir_ / "package.minisig")));
        EXPECT_TRUE(verify_minisign(testing::bytes_of(package_), signature, key)) << form;
        // A single added byte must break the match, otherwise the acceptance above would prove
        // little.
        EXPECT_FALSE(verify_minisign(testing::bytes_of(package_ + "x"), signature, key)) << form;
    }
}

}  // namespace
}  // namespace ostrelle::update
