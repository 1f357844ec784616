#include "update/status.h"

namespace ostrelle::update {

namespace {

base::Json tagged(const char* name) {
    base::Json json = base::Json::object();
    json["status"] = name;
    return json;
}

struct ToJson {
    base::Json operator()(const StatusIdle&) const { return tagged("idle"); }
    base::Json operator()(const StatusChecking&) const { return tagged("checking"); }
    base::Json operator()(const StatusAvailable& s) const {
        auto json = tagged("available");
        json["version"] = s.version;
        json["notes"] = base::text_or_null(s.notes);
        json["download_url"] = s.download_url;
        return json;
    }
    base::Json operator()(const StatusDownloading& s) const {
        auto json = tagged("downloading");
        json["progress"] = s.progress;
        return json;
    }
    base::Json operator()(const StatusReady& s) const {
        auto json = tagged("ready");
        json["version"] = s.version;
        return json;
    }
    base::Json operator()(const StatusError& s) const {
        auto json = tagged("error");
        json["message"] = s.message;
        return json;
    }
};

}  // namespace

base::Json update_status_json(const UpdateStatus& status) {
    return std::visit(ToJson{}, status);
}

UpdateStatus UpdateStatusCell::get() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void UpdateStatusCell::set(UpdateStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
}

}  // namespace ostrelle::update
