// ostrelle-update: the update commands from a shell, for development. Runs on the simulated
// machine named by OSTRELLE_SIM (an installer it starts is recorded there) and prints JSON.
//
//   ostrelle-update [--endpoint URL] [--ca-file PEM] [--public-key BASE64] COMMAND
//   COMMAND: status | check | offer | download | install-action --version V | verify FILE SIGNATURE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "deployment_policy/deployment_policy.h"
#include "platform/sim/curl_http_client.h"
#include "platform/sim/description.h"
#include "platform/sim/sim_machine.h"
#include "update/action.h"
#include "update/signature.h"
#include "update/state.h"

namespace {

using namespace ostrelle;

// Goes to standard error together with exit code 2, so standard output never carries anything but
// JSON.
constexpr const char* kUsage =
    "usage: ostrelle-update [--endpoint URL] [--ca-file PEM] [--public-key BASE64] COMMAND\n"
    "  status                      the update status\n"
    "  check                       check for updates\n"
    "  offer                       the update offer\n"
    "  download                    check, then download, verify and install what it found\n"
    "  install-action --version V  carry out the offer's update to version V\n"
    "  verify FILE SIGNATURE       check FILE against a Base64 minisign signature; with --version V\n"
    "                              also that it is signed as release V (\"ostrelle V windows-x86_64\")\n";

// Events and requests of the program's shell, shown on standard error.
class ToolHost final : public update::UpdateHost {
public:
    // `dir` is handed out by app_data_dir(); main creates the folder before it builds the host.
    explicit ToolHost(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // One line of JSON per event, on standard error, so that a script reading standard output sees
    // the command's result alone.
    void emit_to_all(std::string_view event, const base::Json& payload) override {
        std::cerr << base::dump_json(base::Json{{"event", event}, {"payload", payload}}) << '\n';
    }
    // The request is only recorded. The process keeps running and the command still prints its
    // result.
    void restart() override { std::cerr << "{\"request\":\"restart\"}\n"; }
    // Records the code and returns; the tool's own exit code comes from main, not from here.
    void exit(int code) override { std::cerr << base::dump_json(base::Json{{"request", "exit"}, {"code", code}}) << '\n'; }
    std::filesystem::path app_data_dir() const override { return dir_; }

private:
    std::filesystem::path dir_;
};

// The command line after parsing. An empty optional leaves the default configuration in force;
// positional[0] is the command and its operands follow.
struct Options {
    std::optional<std::string> endpoint;
    std::optional<std::filesystem::path> ca_file;
    std::optional<std::string> public_key;
    std::optional<std::string> version;
    std::vector<std::string> positional;
};

// Options may stand before or after the command, since whatever lacks a leading "--" is collected
// as positional; a repeated option keeps its last value. For example, `verify a.bin SIG --version
// 1.2.0` gives the positionals verify, a.bin and SIG, and version 1.2.0. The result is empty for
// an unknown option, a missing value or no command at all.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances `i` past the value, so the loop doesn't see it again. The next argument is
        // taken as it stands, even when it begins with two dashes.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string>* target = nullptr;
        // The CA file is kept as a path, but `target` points to an optional string, so its value
        // lands here first and is converted below.
        std::optional<std::string> ca;
        if (arg == "--endpoint") {
            target = &options.endpoint;
        } else if (arg == "--public-key") {
            target = &options.public_key;
        } else if (arg == "--version") {
            target = &options.version;
        } else if (arg == "--ca-file") {
            target = &ca;
        } else if (arg.starts_with("--")) {
            return std::nullopt;
        } else {
            options.positional.push_back(arg);
            continue;
        }
        *target = value();
        // Catches an option that is the last argument and so has no value.
        if (!*target) return std::nullopt;
        if (ca) options.ca_file = *ca;
    }
    if (options.positional.empty()) return std::nullopt;
    return options;
}

// Hands `code` back so that a command can print its result and end main in one return statement.
int print(const base::Json& json, int code = 0) {
    std::cout << base::dump_json(json) << '\n';
    return code;
}

// Exit code 1 means that a well-formed command failed; 2 is kept for a command line that can't be
// understood.
int failed(const std::string& text) {
    return print(base::Json{{"error", text}}, 1);
}

// Returns 0 when the file verifies, 1 when it can't be read or doesn't verify, and -1 when the
// operand count is wrong, which main turns into the usage text.
int verify(const Options& options, const update::UpdaterConfig& config) {
    // Three entries: the command itself, FILE and SIGNATURE.
    if (options.positional.size() != 3) return -1;
    // Binary mode matters: on Windows, text mode would translate line ends, and the signature
    // covers the exact bytes.
    std::ifstream in(options.positional[1], std::ios::binary);
    if (!in) return failed("cannot read " + options.positional[1]);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    // Only a view: `data` must stay alive and unchanged until both kinds of check below are done.
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (options.version) {
        // As the program checks a download: the trusted comment must name this release.
        const std::string platform = update::platform_key(config);
        auto verified = update::verify_package(update::Package{{view.begin(), view.end()}}, options.positional[2],
                                               config.public_key, update::ExpectedRelease{*options.version, platform});
        if (!verified) return print(base::Json{{"verified", false}, {"error", verified.error().message}}, 1);
        return print(base::Json{{"verified", true}});
    }
    // Without --version the file is checked against the signature and the key alone; no release
    // name is given to compare.
    auto verified = update::verify_minisign(view, options.positional[2], config.public_key);
    if (!verified) return print(base::Json{{"verified", false}, {"error", verified.error().message}}, 1);
    return print(base::Json{{"verified", true}});
}

}  // namespace

// Runs one command per process. `verify` is handled first because it needs only the configuration,
// so it works without a simulated machine; the other commands share the machine, host, plugin and
// state built below it.
int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return 2;
    }
    update::UpdaterConfig config = update::default_updater_config();
    // Replaces the whole list of default endpoints with this one, so no default is left to fall
    // back on.
    if (options->endpoint) config.endpoints = {*options->endpoint};
    if (options->public_key) config.public_key = *options->public_key;
    // Index 0 exists because parse_options refuses a command line without a positional.
    const std::string& command = options->positional[0];
    if (command == "verify") {
        const int code = verify(*options, config);
        // A negative code is no exit code but the sign of a wrong operand count.
        if (code >= 0) return code;
        std::cerr << kUsage;
        return 2;
    }

    auto sim_config = platform::sim::config_from_environment(platform::sim::host_process_environment());
    if (!sim_config) return failed(sim_config.error().chain());
    auto machine = platform::sim::SimMachine::create(base::steady_clock(), std::move(*sim_config));
    if (!machine) return failed(machine.error().chain());
    // `machine` keeps ownership; `sim` and what is reached through it are valid only while it
    // lives.
    auto& sim = **machine;
    const auto app_data_dir = sim.paths().folder_path(platform::KnownFolder::RoamingAppData) / "com.ostrelle.app";
    std::error_code ec;
    // With the error_code overload a failure doesn't throw, and the command goes on either way.
    std::filesystem::create_directories(app_data_dir, ec);

    // The default client takes no certificate file here, so --ca-file needs the curl client built
    // directly with it.
    std::unique_ptr<platform::HttpClient> http =
        options->ca_file ? std::make_unique<platform::sim::CurlHttpClient>(platform::HttpLimits{}, *options->ca_file)
                         : platform::make_http_client();
    ToolHost host(app_data_dir);
    // Locals are destroyed in reverse order, so the client, the host and the machine outlive the
    // plugin and the services that are handed them. Keep them declared in this order.
    update::HttpUpdaterPlugin plugin(config, *http, sim.installer(), host);
    // The state starts fresh in each run: nothing that an earlier `check` found is carried over.
    // The deployment policy is loaded into it before any command looks at it.
    update::UpdateAppState state;
    state.deployment_policy = deployment_policy::load_deployment_policy(
        deployment_policy::RegistryDeploymentPolicySource(sim.registry()));
    update::UpdateServices services{state, host, plugin, sim.files()};

    if (command == "status" && options->positional.size() == 1) {
        // Reports the fresh state without asking the endpoint, unlike `check`.
        return print(update::update_status_json(update::get_update_state(state)));
    }
    if (command == "check" && options->positional.size() == 1) {
        auto status = update::check_for_updates(services);
        return status ? print(update::update_status_json(*status)) : failed(status.error());
    }
    if (command == "offer" && options->positional.size() == 1) {
        auto offer = update::get_update_offer(services);
        return offer ? print(update::update_offer_json(*offer)) : failed(offer.error());
    }
    if (command == "download" && options->positional.size() == 1) {
        // The check has to run first in the same process: it works on the same `services`, and so
        // the same state, as the download after it.
        auto status = update::check_for_updates(services);
        if (!status) return failed(status.error());
        if (auto downloaded = update::download_update(services); !downloaded) return failed(downloaded.error());
        // The simulated installer records what it is asked to start. The last entry is reported,
        // or an empty string when nothing was started.
        const auto launches = sim.installer().launches();
        return print(base::Json{{"status", update::update_status_json(update::get_update_state(state))},
                                {"installer", launches.empty() ? std::string() : launches.back().string()}});
    }
    // Without --version the condition fails and control falls through to the usage text.
    if (command == "install-action" && options->positional.size() == 1 && options->version) {
        auto done = update::install_update_action(services, update::UpdateActionKind::UpdatePublic, *options->version);
        // This failure is a structured issue, so it is printed as an object under "issue" and not
        // as text under "error".
        if (!done) return print(base::Json{{"issue", update::update_issue_json(done.error())}}, 1);
        return print(update::update_status_json(update::get_update_state(state)));
    }
    // Reached by an unknown command, by surplus operands and by install-action without a version.
    std::cerr << kUsage;
    return 2;
}
