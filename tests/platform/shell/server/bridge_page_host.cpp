// Serves the built pages with a scripted bridge core for the Chromium check: prints one JSON line
// {"origin", "windows": {label: url}}, then one JSON line per call it receives, and ends when its
// input closes. Commands: "shell:window.label" answers the caller's label, "echo" its arguments,
// "emit" sends {event, payload} back as an event; every other call is refused.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "logging/log.h"
#include "platform/shell/server/loopback_server.h"

namespace {

using namespace ostrelle;
using platform::shell::EventSendFn;
using platform::shell::ReplyFn;

class ScriptedCore final : public platform::shell::BridgeCore {
public:
    void invoke(const std::string& label, const std::string& command, base::Json args, ReplyFn reply) override {
        print(base::Json{{"call", command}, {"window", label}, {"args", args}});
        if (command == "shell:window.label") return reply(true, label);
        if (command == "echo") return reply(true, args);
        if (command == "emit") {
            EventSendFn send;
            {
                std::lock_guard lock(mutex_);
                send = sends_[label];
            }
            const bool sent = send && send(args.value("event", std::string()), args.value("payload", base::Json()));
            return reply(sent, sent ? base::Json() : base::Json("not connected"));
        }
        reply(false, fmt::format("{} is not scripted", command));
    }
    void connected(const std::string& label, EventSendFn send) override {
        {
            std::lock_guard lock(mutex_);
            sends_[label] = std::move(send);
        }
        print(base::Json{{"connected", label}});
    }
    void disconnected(const std::string& label) override { print(base::Json{{"disconnected", label}}); }

    void print(const base::Json& line) {
        std::lock_guard lock(mutex_);
        std::cout << base::dump_json(line) << std::endl;
    }

private:
    std::mutex mutex_;
    std::map<std::string, EventSendFn> sends_;
};

// The server's own lines go to standard error, so a refusal shows in the check's output.
class StderrSink final : public logging::Sink {
public:
    void write(const logging::Record& record) override {
        std::string line = fmt::format("{} {} {}", logging::level_name(record.level), record.target, record.message);
        for (const auto& field : record.fields) line += fmt::format(" {}={}", field.name, field.value);
        std::cerr << line << std::endl;
    }
    bool wants(logging::Level level, std::string_view) const override { return level <= logging::Level::Debug; }
};

}  // namespace

int main() {
    logging::SinkRegistration log(std::make_shared<StderrSink>());
    ScriptedCore core;
    auto server = platform::shell::server::LoopbackServer::start({&app::pages::embedded_pages(), &core, platform::shell::server::kMaxBridgeMessage, {}});
    if (!server) {
        std::cerr << server.error().message() << "\n";
        return 1;
    }
    base::Json windows = base::Json::object();
    for (const auto& [label, page] : {std::pair{"main", "index.html"}, std::pair{"probe", "probe.html"}, std::pair{"spare", "index.html"}}) {
        (*server)->register_window(label);
        windows[label] = *(*server)->page_url(label, page);
    }
    core.print(base::Json{{"origin", (*server)->origin()}, {"windows", windows}});
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    (*server)->stop();
    return 0;
}
