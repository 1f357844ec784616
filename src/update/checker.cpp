/*
 * Asks the configured endpoints for a newer release, fetches its package into memory, has the
 * signature verified and starts the result as the installer. The plug-in tests its configuration
 * first, then gives the HttpUpdater its own copy; the HTTP client, installer and host are borrowed
 * and must outlive both. The calls go check, download, verify, install, and the caller carries
 * each result to the next, as the updater keeps no state between them. Both transfers are stopped
 * by handlers that return false once a size cap is passed.
 */
#include "update/checker.h"

#include <fmt/format.h>

#include <algorithm>

#include "update/manifest.h"
#include "update/semver.h"
#include "update/signature.h"
#include "update/update_settings.h"

namespace ostrelle::update {

namespace {

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// Connection, timeout and address failures keep kinds of their own; the rest share HttpOther. The
// client's text is kept in each case.
UpdaterError from_http(const platform::HttpError& error) {
    switch (error.kind) {
        case platform::HttpFailure::Connect:
            return {UpdaterErrorKind::HttpConnect, error.message};
        case platform::HttpFailure::TimedOut:
            return {UpdaterErrorKind::HttpTimeout, error.message};
        case platform::HttpFailure::InvalidUrl:
            return {UpdaterErrorKind::InvalidUrl, error.message};
        case platform::HttpFailure::InsecureTransport:
            // The address itself was checked to be https: this is a redirect that left it.
            return {UpdaterErrorKind::HttpOther, "a redirect to an address other than https was refused: " + error.message};
        case platform::HttpFailure::Cancelled:
        case platform::HttpFailure::Other:
            break;
    }
    return {UpdaterErrorKind::HttpOther, error.message};
}

// The reason phrase may be empty, so the text is either "404" or "404 Not Found".
std::string status_text(const platform::HttpHead& head) {
    return head.reason.empty() ? std::to_string(head.status) : fmt::format("{} {}", head.status, head.reason);
}

class HttpUpdater final : public Updater {
public:
    HttpUpdater(const UpdaterConfig& config, SemVer current, platform::HttpClient& http,
                platform::InstallerLauncher& installer, UpdateHost& host)
        : config_(config), current_(std::move(current)), http_(http), installer_(installer), host_(host),
          user_agent_(fmt::format("Ostrelle/{}", config.current_version)) {}

    // Endpoints are asked in order and the first conclusive answer ends the search. A failed
    // request or an unusable manifest moves on to the next endpoint; the latest such error is kept
    // and reported if no endpoint settles the matter.
    UpdaterResult<std::optional<Release>> check() override {
        std::optional<UpdaterError> last_error;
        for (const auto& endpoint : config_.endpoints) {
            auto answer = ask_endpoint(fill_endpoint(endpoint, config_));
            if (!answer) {
                last_error = answer.error();
                continue;
            }
            const auto& [status, body] = *answer;
            // 204 is a conclusive "nothing newer", so the remaining endpoints are not asked.
            if (status == 204) return std::optional<Release>();
            // Other statuses outside 200..299 are passed over without touching last_error, so if
            // every endpoint answers 500 the result is NoUsableRelease.
            if (!is_success(status)) continue;
            auto release = parse_manifest(body, platform_key(config_));
            if (!release) {
                last_error = release.error();
                continue;
            }
            const auto offered = parse_semver(strip_version_prefix(release->version));
            if (!offered) {
                return updater_failure(UpdaterErrorKind::InvalidVersion,
                                       fmt::format("the offered version {} is not a semantic version", release->version));
            }
            // Equal or lower precedence counts as nothing newer: running 1.4.0 and offered 1.3.9
            // gives an empty result, and later endpoints are not asked.
            if (compare_precedence(*offered, current_) <= 0) return std::optional<Release>();
            return std::optional<Release>(std::move(*release));
        }
        if (last_error) return tl::unexpected(*last_error);
        return updater_failure(UpdaterErrorKind::NoUsableRelease, "no endpoint answered with a usable release");
    }

    UpdaterResult<Package> download(const Release& release, const ChunkCallback& on_chunk) override {
        // The address comes from the manifest, not from the configuration that build() tested, so
        // it is checked before the request.
        if (auto checked = check_https_url(release.download_url); !checked) return tl::unexpected(checked.error());
        const std::uint64_t cap = config_.limits.max_package_bytes;
        Package package;
        std::optional<platform::HttpHead> refused;
        bool too_large = false;
        std::optional<std::uint64_t> total;
        const auto head_handler = [&](const platform::HttpHead& head) {
            if (!is_success(head.status)) {
                refused = head;
                return false;
            }
            total = head.content_length;
            // The announced length is optional, so this only stops an oversized package early;
            // chunk_handler counts the bytes that really arrive and holds the cap either way.
            if (total && *total > cap) {
                too_large = true;
                return false;
            }
            return true;
        };
        const auto chunk_handler = [&](std::span<const std::uint8_t> chunk) {
            if (package.bytes.size() + chunk.size() > cap) {
                too_large = true;
                return false;
            }
            // Grown as bytes arrive, never from the announced length alone (a server may announce the
            // cap and send nothing), but not past that length, which the package usually ends at.
            const std::size_t needed = package.bytes.size() + chunk.size();
            if (needed > package.bytes.capacity()) {
                // Doubling keeps reallocations few, and the announced length trims the last step:
                // with capacity 64, needed 70 and total 100, next is 128 and then 100. A total
                // below needed is ignored, since it would reserve too little room.
                std::size_t next = std::max(needed, 2 * package.bytes.capacity());
                if (total && *total >= needed) next = std::min<std::size_t>(next, static_cast<std::size_t>(*total));
                package.bytes.reserve(next);
            }
            package.bytes.insert(package.bytes.end(), chunk.begin(), chunk.end());
            // Reported after the bytes are stored, so a chunk refused for size is not counted as
            // progress.
            on_chunk(chunk.size(), total);
            return true;
        };
        auto result = http_.get(release.download_url, request_headers("application/octet-stream"), head_handler,
                                chunk_handler);
        // The handlers' flags are read before result, because a handler that stopped the transfer
        // knows the precise reason, and the client's own error would hide it.
        if (refused) {
            return updater_failure(UpdaterErrorKind::Network,
                                   fmt::format("Download request failed with status: {}", status_text(*refused)));
        }
        if (too_large) {
            return updater_failure(UpdaterErrorKind::HttpOther,
                                   fmt::format("the package is larger than the limit of {} bytes", cap));
        }
        if (!result) return tl::unexpected(from_http(result.error()));
        return package;
    }

    UpdaterResult<VerifiedPackage> verify(Package package, const Release& release) override {
        // The same key picked the manifest entry in check(), "windows-x86_64" by default, so the
        // signature is held to the platform that was asked for.
        const std::string platform = platform_key(config_);
        return verify_package(std::move(package), release.signature, config_.public_key,
                              ExpectedRelease{release.version, platform});
    }

    UpdaterResult<InstallEnd> install(VerifiedPackage package) override {
        // The exit is requested only after the launch succeeded, so a failed launch leaves the
        // program running. ExitRequested then tells perform_update_action not to restart.
        auto launched = installer_.launch(package.bytes(), kInstallerFileName);
        if (!launched) {
            return updater_failure(UpdaterErrorKind::Other,
                                   fmt::format("cannot start the installer: {}", launched.error().text()));
        }
        host_.exit(0);
        return InstallEnd::ExitRequested;
    }

private:
    struct Answer {
        int status = 0;
        std::string body;
    };

    std::vector<platform::HttpHeader> request_headers(std::string_view accept) const {
        return {{"Accept", std::string(accept)}, {"User-Agent", user_agent_}};
    }

    // The status and (capped) body of one endpoint.
    UpdaterResult<Answer> ask_endpoint(const std::string& url) {
        if (auto checked = check_https_url(url); !checked) return tl::unexpected(checked.error());
        const std::uint64_t cap = config_.limits.max_manifest_bytes;
        Answer answer;
        bool too_large = false;
        const auto head_handler = [&](const platform::HttpHead& head) {
            answer.status = head.status;
            too_large = head.content_length && *head.content_length > cap;
            return !too_large;
        };
        const auto chunk_handler = [&](std::span<const std::uint8_t> chunk) {
            // Bounds a body whose length was not announced: the sum is tested before appending, so
            // answer.body never grows past cap.
            if (answer.body.size() + chunk.size() > cap) {
                too_large = true;
                return false;
            }
            answer.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return true;
        };
        auto result = http_.get(url, request_headers("application/json"), head_handler, chunk_handler);
        if (too_large) {
            return updater_failure(UpdaterErrorKind::ManifestUnreadable,
                                   fmt::format("the manifest is larger than the limit of {} bytes", cap));
        }
        if (!result) return tl::unexpected(from_http(result.error()));
        return answer;
    }

    UpdaterConfig config_;
    SemVer current_;
    platform::HttpClient& http_;
    platform::InstallerLauncher& installer_;
    UpdateHost& host_;
    std::string user_agent_;
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a value that itself contains the placeholder
    // is not expanded again and the loop ends.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

UpdaterConfig default_updater_config() {
    UpdaterConfig config;
    // The formatter turns each doubled brace into one, so four in the source leave the {{target}}
    // form that fill_endpoint looks for; only the host is filled in here.
    config.endpoints = {fmt::format("https://{}/v3/updates/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
                                    settings::kUpdateHost)};
    config.public_key = std::string(settings::kUpdatePublicKey);
    config.current_version = std::string(settings::kRunningVersion);
    return config;
}

std::string fill_endpoint(std::string_view endpoint, const UpdaterConfig& config) {
    std::string url(endpoint);
    replace_all(url, "{{target}}", config.target);
    replace_all(url, "{{arch}}", config.arch);
    replace_all(url, "{{current_version}}", config.current_version);
    return url;
}

std::string platform_key(const UpdaterConfig& config) {
    return config.target + "-" + config.arch;
}

HttpUpdaterPlugin::HttpUpdaterPlugin(UpdaterConfig config, platform::HttpClient& http,
                                     platform::InstallerLauncher& installer, UpdateHost& host)
    : config_(std::move(config)), http_(http), installer_(installer), host_(host) {}

UpdaterResult<std::unique_ptr<Updater>> HttpUpdaterPlugin::build() {
    if (config_.endpoints.empty()) return updater_failure(UpdaterErrorKind::EmptyEndpoints, "no update endpoints are configured");
    if (config_.target != "windows") {
        return updater_failure(UpdaterErrorKind::UnsupportedOs, fmt::format("the target {} is not served", config_.target));
    }
    if (config_.arch != "x86_64") {
        return updater_failure(UpdaterErrorKind::UnsupportedArch,
                               fmt::format("the architecture {} is not served", config_.arch));
    }
    auto current = parse_semver(config_.current_version);
    if (!current) {
        return updater_failure(UpdaterErrorKind::InvalidVersion,
                               fmt::format("the running version {} is not a semantic version", config_.current_version));
    }
    // Endpoints are tested with their placeholders filled, the form check() will request, and one
    // bad address fails the whole build.
    for (const auto& endpoint : config_.endpoints) {
        if (auto checked = check_https_url(fill_endpoint(endpoint, config_)); !checked) {
            return tl::unexpected(checked.error());
        }
    }
    return std::unique_ptr<Updater>(std::make_unique<HttpUpdater>(config_, std::move(*current), http_, installer_, host_));
}

}  // namespace ostrelle::update
