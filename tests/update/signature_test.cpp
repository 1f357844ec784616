// minisign verification: both algorithms verify; every kind of damage fails closed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.h"
#include "minisign_signer.h"
#include "update/signature.h"
#include "update/update_settings.h"

namespace ostrelle::update {
namespace {

using testing::base64_of;
using testing::bytes_of;
using testing::MinisignSigner;

using namespace std::string_view_literals;

// The sv suffix keeps the length of the literal, so the zero byte and the text after it stay in
// the package. A plain C string would end after three bytes.
const std::vector<std::uint8_t> kPackage = bytes_of("MZ\x90\x00 an installer, byte for byte"sv);
constexpr std::string_view kComment = "timestamp:1700000000\tfile:ostrelle-setup.exe";
// This is the comment that ties a signature to kRelease. The timestamp comment above verifies as a
// signature but does not name a release, so verify_package refuses it.
constexpr std::string_view kReleaseComment = "ostrelle 3.4.0 windows-x86_64";
constexpr ExpectedRelease kRelease{"3.4.0", "windows-x86_64"};

// Undecodable input gives an empty string. The damage cases use this to get at the two lines of a
// public key that is already wrapped in Base64.
std::string decoded(std::string_view base64) {
    auto bytes = base::base64_decode(base64);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Replaces line `index` (0-based) of a signature file.
std::string with_line(std::string text, int index, const std::function<std::string(std::string)>& change) {
    // Only text that ends in a newline counts as a line, and each one gets its newline back on
    // output. The index is used unchecked, so the text must have that line.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines[static_cast<std::size_t>(index)] = change(lines[static_cast<std::size_t>(index)]);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// Flips one bit of the byte at `offset` of a Base64 line's content.
std::string flip_decoded_byte(const std::string& line, std::size_t offset) {
    // The line must be valid Base64 and longer than the offset. In a signature line, bytes 0 and 1
    // are the marker, 2 to 9 the key id and 10 to 73 the signature.
    auto bytes = base::base64_decode(line);
    (*bytes)[offset] ^= 0x01;
    return base::base64_encode(*bytes);
}

// Changes only the second marker byte; the key id and the signature or key after it keep their
// values.
std::string set_algorithm(const std::string& line, char second) {
    auto bytes = base::base64_decode(line);
    (*bytes)[1] = static_cast<std::uint8_t>(second);
    return base::base64_encode(*bytes);
}

TEST(Signature, BothAlgorithmsVerify) {
    const MinisignSigner signer;
    for (bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        EXPECT_TRUE(verify_minisign(kPackage, signer.sign(kPackage, prehashed), signer.public_key()));
        // verify_package also matches the trusted comment against the release, so this signature
        // needs kReleaseComment. On success it hands back the package bytes unchanged.
        auto verified = verify_package(Package{kPackage}, signer.sign(kPackage, prehashed, kReleaseComment),
                                       signer.public_key(), kRelease);
        ASSERT_TRUE(verified);
        EXPECT_EQ(verified->bytes(), kPackage);
    }
}

TEST(Signature, EmptyPackageAndWindowsLineEndingsVerify) {
    const MinisignSigner signer;
    // The package is empty here, so what gets signed is the digest of zero bytes.
    EXPECT_TRUE(verify_minisign({}, signer.sign({}), signer.public_key()));
    std::string text = signer.sign_text(kPackage, true, kComment);
    std::string crlf;
    // The signer signed the comment without a carriage return, so this passes only if the verifier
    // strips it before checking the global signature.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(verify_minisign(kPackage, base64_of(crlf), signer.public_key()));
}

// One way to spoil a package, signature or key. The signature and key are functions because each
// case gets a fresh signer, and both must be built from that same one. Cases that leave the
// package out use the good one.
struct Damage {
    const char* name;
    std::function<std::string(const MinisignSigner&)> signature;  // Base64 of the signature file
    std::function<std::string(const MinisignSigner&)> key;        // Base64 of the key file
    std::vector<std::uint8_t> package = kPackage;
};

std::string good_signature(const MinisignSigner& s) {
    return s.sign(kPackage, true, kComment);
}
std::string good_text(const MinisignSigner& s, bool prehashed = true) {
    return s.sign_text(kPackage, prehashed, kComment);
}
std::string good_key(const MinisignSigner& s) {
    return s.public_key();
}

// Each case starts from a signature that would verify and spoils one thing, so a failure points at
// the check that is missing. All of them must give the same error kind, whether the cause is a bad
// format or a bad signature.
TEST(Signature, DamageFailsClosed) {
    std::vector<std::uint8_t> changed_package = kPackage;
    // Byte 3 is the zero byte, which becomes 0x20; the length stays the same.
    changed_package[3] ^= 0x20;
    std::vector<std::uint8_t> longer_package = kPackage;
    longer_package.push_back(0);

    // Different cases reach different checks. A changed comment breaks only the global signature,
    // and a changed package only the main one. A changed key id breaks neither, because no
    // signature covers it, so it is caught only by comparing it with the id in the key.
    const std::vector<Damage> cases = {
        {"one changed package byte", good_signature, good_key, changed_package},
        {"one byte more", good_signature, good_key, longer_package},
        {"legacy, one changed package byte", [](auto& s) { return s.sign(kPackage, false, kComment); }, good_key,
         changed_package},
        {"changed trusted comment",
         [](auto& s) {
             return base64_of(with_line(good_text(s), 2, [](std::string l) { return l + "x"; }));
         },
         good_key},
        {"changed signature byte",
         [](auto& s) { return base64_of(with_line(good_text(s), 1, [](std::string l) { return flip_decoded_byte(l, 20); })); },
         good_key},
        {"changed global signature byte",
         [](auto& s) { return base64_of(with_line(good_text(s), 3, [](std::string l) { return flip_decoded_byte(l, 5); })); },
         good_key},
        {"another key id in the signature",
         [](auto& s) { return base64_of(with_line(good_text(s), 1, [](std::string l) { return flip_decoded_byte(l, 2); })); },
         good_key},
        {"another key", good_signature, [](auto&) { return MinisignSigner().public_key(); }},
        {"hashed signature marked legacy",
         [](auto& s) { return base64_of(with_line(good_text(s), 1, [](std::string l) { return set_algorithm(l, 'd'); })); },
         good_key},
        {"legacy signature marked hashed",
         [](auto& s) {
             // The marker is not signed, so relabelling leaves the global signature intact. The
             // verifier then hashes the package and checks the digest against a signature made
             // over the raw bytes, which fails.
             return base64_of(with_line(good_text(s, false), 1, [](std::string l) { return set_algorithm(l, 'D'); }));
         },
         good_key},
        {"unknown algorithm",
         [](auto& s) { return base64_of(with_line(good_text(s), 1, [](std::string l) { return set_algorithm(l, 'X'); })); },
         good_key},
        {"key of another algorithm", good_signature,
         [](auto& s) {
             // The signer marks its keys "Ed" even when it makes "ED" signatures, so a key line
             // marked "ED" must be refused.
             return base64_of(with_line(decoded(s.public_key()), 1, [](std::string l) { return set_algorithm(l, 'D'); }));
         }},
        {"signature not Base64", [](auto&) { return std::string("not base64!"); }, good_key},
        {"signature with white space", [](auto& s) { return good_signature(s).insert(0, 1, ' '); }, good_key},
        {"key not Base64", good_signature, [](auto&) { return std::string("RWQ*"); }},
        {"signature not text", [](auto&) { return base::base64_encode(bytes_of("\xff\xfe\x00\x01")); }, good_key},
        {"key not text", good_signature, [](auto&) { return base::base64_encode(bytes_of("untrusted comment: \xff\n")); }},
        {"signature of three lines",
         [](auto& s) {
             std::string text = good_text(s);
             // The search starts before the final newline and so finds the end of the third line.
             // Keeping everything up to there drops the global signature line whole.
             return base64_of(text.substr(0, text.rfind('\n', text.size() - 2) + 1));
         },
         good_key},
        {"signature with a fifth line", [](auto& s) { return base64_of(good_text(s) + "extra\n"); }, good_key},
        {"no untrusted comment line",
         [](auto& s) { return base64_of(with_line(good_text(s), 0, [](std::string) { return std::string("comment"); })); },
         good_key},
        {"no trusted comment prefix",
         [](auto& s) { return base64_of(with_line(good_text(s), 2, [](std::string l) { return l.substr(9); })); },
         good_key},
        {"truncated signature line",
         [](auto& s) { return base64_of(with_line(good_text(s), 1, [](std::string l) { return l.substr(0, 96); })); },
         good_key},
        {"key of one line", good_signature,
         [](auto& s) {
             std::string text = decoded(s.public_key());
             // Drops the comment line and leaves the key line itself intact.
             return base64_of(text.substr(text.find('\n') + 1));
         }},
        {"empty signature", [](auto&) { return std::string(); }, good_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new signer for each case means new keys, so no case depends on another.
        const MinisignSigner signer;
        auto result = verify_minisign(c.package, c.signature(signer), c.key(signer));
        // A damaged input that verifies ends the whole test here, because there would be no error
        // to read on the next line.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, UpdaterErrorKind::Signature);
        EXPECT_FALSE(verify_package(Package{c.package}, c.signature(signer), c.key(signer), kRelease));
    }
}

// The manifest is not signed: the trusted comment alone ties a package to the version and platform
// it is offered as.
TEST(Signature, ThePackageMustBeSignedAsTheOfferedRelease) {
    const MinisignSigner signer;
    struct Case {
        std::string_view comment;
        ExpectedRelease offered;
        bool accepted;
    };
    // A leading "v" in the offered version is ignored. Extra text after the platform is accepted
    // when a tab separates it, but not after a space. Both an older signed version and a higher
    // offered one are refused, so the two must name the same release.
    const Case cases[] = {
        {"ostrelle 3.4.0 windows-x86_64", kRelease, true},
        {"ostrelle 3.4.0 windows-x86_64\ttimestamp:1700000000", kRelease, true},
        {"ostrelle 3.4.0 windows-x86_64", {"v3.4.0", "windows-x86_64"}, true},
        {"ostrelle 3.3.0 windows-x86_64", kRelease, false},
        {"ostrelle 3.4.0 windows-x86_64", {"9.9.9", "windows-x86_64"}, false},
        {"ostrelle 3.4.0 windows-arm64", kRelease, false},
        {"ostrelle 3.4.0 windows-x86_64 extra", kRelease, false},
        {"ostrelle 3.4.0", kRelease, false},
        {"other 3.4.0 windows-x86_64", kRelease, false},
        {kComment, kRelease, false},
    };
    // Pins the exact wording, since a release signed with a differently worded comment would be
    // refused.
    EXPECT_EQ(release_trusted_comment("3.4.0", "windows-x86_64"), "ostrelle 3.4.0 windows-x86_64");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.comment) + " offered as " + std::string(c.offered.version));
        const auto signature = signer.sign(kPackage, true, c.comment);
        // Establishes that the signature itself holds in every row, so a refusal below can come
        // only from the comment not matching the offer.
        ASSERT_TRUE(verify_minisign(kPackage, signature, signer.public_key())) << "a valid signature either way";
        auto verified = verify_package(Package{kPackage}, signature, signer.public_key(), c.offered);
        EXPECT_EQ(verified.has_value(), c.accepted);
        if (!verified) {
            EXPECT_EQ(verified.error().kind, UpdaterErrorKind::Signature);
        }
    }
}

// Checks only that the configured key parses; no signature is verified with it.
TEST(Signature, BuiltInKeyIsAWellFormedKey) {
    auto key = parse_public_key(settings::kUpdatePublicKey);
    ASSERT_TRUE(key) << key.error().message;
}

}  // namespace
}  // namespace ostrelle::update
