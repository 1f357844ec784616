// The updater: finds a newer release at the update service, downloads its package, verifies the
// package's minisign signature and starts it as the installer. `Updater` is the contract the
// update commands rely on; `HttpUpdater` is the program's, built by `HttpUpdaterPlugin` from
// `UpdaterConfig` (by default the build settings).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/http.h"
#include "platform/installer.h"
#include "update/host.h"

namespace ostrelle::update {

// The kinds of failure the update commands tell apart (the text says the rest, for the log).
enum class UpdaterErrorKind {
    EmptyEndpoints,        // no update endpoints are configured
    InvalidVersion,        // the running or the offered version is not a semantic version
    UnsupportedArch,       // this machine's architecture is not served
    UnsupportedOs,         // this operating system is not served
    InvalidUrl,            // an endpoint or download address cannot be parsed
    InsecureTransport,     // an endpoint uses a transport other than https
    ManifestUnreadable,    // the release manifest cannot be parsed
    PlatformMissing,       // the manifest has no entry for the platform key asked for
    NoUsableRelease,       // no endpoint answered with a usable release
    Network,               // a download answered with a status outside 200..299
    HttpConnect,           // no connection (TLS failures included)
    HttpTimeout,           // connecting took too long or the transfer stalled
    HttpOther,             // any other failure of the HTTP client
    Signature,             // the signature does not verify, is not Base64 or does not decode to text
    Other,                 // file, installer and other failures
};

struct UpdaterError {
    UpdaterErrorKind kind = UpdaterErrorKind::Other;
    std::string message;  // the updater's own text; for the log only
};

template <class T>
using UpdaterResult = tl::expected<T, UpdaterError>;

inline tl::unexpected<UpdaterError> updater_failure(UpdaterErrorKind kind, std::string message) {
    return tl::unexpected(UpdaterError{kind, std::move(message)});
}

// A release newer than the running version.
struct Release {
    std::string version;  // as the service reports it
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string download_url;
    std::string signature;  // Base64 of a minisign signature file
};

// Downloaded package bytes, not yet verified.
struct Package {
    std::vector<std::uint8_t> bytes;
};

// The release a signature must name in its trusted comment (signature.h).
struct ExpectedRelease {
    std::string_view version;   // as the manifest offers it
    std::string_view platform;  // the manifest's platform key, "<target>-<arch>"
};

// Package bytes whose signature verified. Only verify_package() (signature.h) makes one, so
// nothing unverified can reach install().
class VerifiedPackage {
public:
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    explicit VerifiedPackage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    friend UpdaterResult<VerifiedPackage> verify_package(Package package, std::string_view signature,
                                                         std::string_view public_key,
                                                         const ExpectedRelease& expected);

    std::vector<std::uint8_t> bytes_;
};

// How an installer step ended when it succeeded.
enum class InstallEnd {
    ExitRequested,  // the host was asked to exit; the installer restarts the program
    Returned,       // the installer ran to its end; the program restarts itself
};

// Called once per received chunk with its length and the announced total (when there is one).
using ChunkCallback = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> total)>;

class Updater {
public:
    virtual ~Updater() = default;
    // Nothing when the service offers nothing newer than the running version.
    virtual UpdaterResult<std::optional<Release>> check() = 0;
    virtual UpdaterResult<Package> download(const Release& release, const ChunkCallback& on_chunk) = 0;
    virtual UpdaterResult<VerifiedPackage> verify(Package package, const Release& release) = 0;
    // Writes the package and starts it. An installer step that asks the host to exit (with code 0)
    // says so: the program must not start itself again while the installer runs.
    virtual UpdaterResult<InstallEnd> install(VerifiedPackage package) = 0;
};

// The shell's updater plug-in: builds an updater from its configuration, or says why it cannot.
class UpdaterPlugin {
public:
    virtual ~UpdaterPlugin() = default;
    virtual UpdaterResult<std::unique_ptr<Updater>> build() = 0;
};

// Sizes the updater accepts; a larger announced length fails before the body.
struct UpdaterLimits {
    std::uint64_t max_manifest_bytes = 1u << 20;
    std::uint64_t max_package_bytes = 512u << 20;
};

struct UpdaterConfig {
    // Addresses with the placeholders {{target}}, {{arch}} and {{current_version}}.
    std::vector<std::string> endpoints;
    std::string public_key;  // Base64 of a minisign public-key file
    std::string current_version;
    std::string target = "windows";
    std::string arch = "x86_64";
    UpdaterLimits limits;
};

// The build's configuration: https://<OSTRELLE_UPDATE_HOST>/v3/updates/{{target}}/{{arch}}/{{current_version}},
// OSTRELLE_UPDATE_PUBKEY and the program's version.
UpdaterConfig default_updater_config();

// The endpoint with its placeholders filled.
std::string fill_endpoint(std::string_view endpoint, const UpdaterConfig& config);

// The platform key of the manifest, "<target>-<arch>".
std::string platform_key(const UpdaterConfig& config);

class HttpUpdaterPlugin final : public UpdaterPlugin {
public:
    HttpUpdaterPlugin(UpdaterConfig config, platform::HttpClient& http, platform::InstallerLauncher& installer,
                      UpdateHost& host);
    // Fails on an empty endpoint list, an endpoint that is not an https address, a running version
    // that is not a semantic version, or a target or architecture other than windows and x86_64.
    UpdaterResult<std::unique_ptr<Updater>> build() override;

private:
    UpdaterConfig config_;
    platform::HttpClient& http_;
    platform::InstallerLauncher& installer_;
    UpdateHost& host_;
};

// The name the package is written under before it is started.
inline constexpr std::string_view kInstallerFileName = "ostrelle-setup.exe";

}  // namespace ostrelle::update
