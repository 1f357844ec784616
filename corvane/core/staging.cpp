/*
 * Unpacks the payload into a newly created directory and hands back an object that owns it. The
 * payload is checked for a matching driver manager before the disk is touched; then come the base
 * path, the security descriptor, a directory under an unused name, and the entries, each written
 * and read back. Ownership begins before the first entry is written, so a failure halfway removes
 * what was already there. Errors travel as StagingError, whose kind decides which of its other
 * fields carry meaning.
 */
#include "corvane/core/staging.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "corvane/core/report.h"
#include "setup_common/identity.h"
#include "setup_common/text16.h"

namespace ostrelle::corvane {

using setup::narrow;
using setup::widen;

// Each case reads only the fields that its kind fills, so a kind built by system_failure must
// print system and a failed write or read must print os; mixing them would print an empty error.
std::string StagingError::text() const {
    switch (kind) {
        case Kind::ProgramDataUnresolved:
            return fmt::format("failed to resolve the system ProgramData directory: {}", system_error_text(system));
        case Kind::NameGenerationFailed:
            return fmt::format("failed to generate a secure staging directory name: {}", system_error_text(system));
        case Kind::SecurityDescriptorFailed:
            return fmt::format("failed to create the staging directory security descriptor: {}",
                               system_error_text(system));
        case Kind::DirectoryCreateFailed:
            return fmt::format("failed to create administrator-only staging directory {}: {}", subject,
                               system_error_text(system));
        case Kind::NoUniqueDirectory:
            return "could not allocate a unique secure staging directory";
        case Kind::UnsupportedArchitecture:
            return fmt::format("the embedded driver payload does not support architecture {}", subject);
        case Kind::InvalidPayloadPath:
            return fmt::format("invalid embedded payload path: {}", subject);
        case Kind::PayloadWriteFailed:
            return fmt::format("failed to write staged payload file {}: {}", subject, os.text());
        case Kind::PayloadReadFailed:
            return fmt::format("failed to read staged payload file {}: {}", subject, os.text());
        case Kind::PayloadMismatch:
            return fmt::format("staged payload verification failed for {}", subject);
    }
    return {};
}

// Clearing the source's pointer leaves one owner. Without it the moved-from object's destructor
// would delete the directory that the new owner still uses.
StagedPayload::StagedPayload(StagedPayload&& other) noexcept
    : files_(std::exchange(other.files_, nullptr)), paths_(std::move(other.paths_)) {}

StagedPayload::~StagedPayload() {
    remove();
}

// A null files_ means there is nothing left to remove, which makes a second call harmless. The
// StagingFiles object must outlive this one, since the destructor calls through the pointer.
void StagedPayload::remove() {
    if (files_ == nullptr) return;
    files_->remove_tree(paths_.staging_directory);
    files_ = nullptr;
}

// Fixed widths keep leading zeros: data1 1, data2 2, data3 3 and data4 bytes 0 to 7 give
// "0000000100020003" followed by "0001020304050607". Without the padding, different GUIDs could
// produce the same name.
std::u16string staging_name(const setup::Guid& guid) {
    std::string name = fmt::format("{:08x}{:04x}{:04x}", guid.data1, guid.data2, guid.data3);
    for (std::uint8_t byte : guid.data4) name += fmt::format("{:02x}", byte);
    return widen(std::string(kStagingPrefix) + name);
}

namespace {

using StagingKind = StagingError::Kind;

StagingError system_failure(StagingKind kind, setup::HrError error, std::string subject = {}) {
    StagingError failure;
    failure.kind = kind;
    failure.system = std::move(error);
    failure.subject = std::move(subject);
    return failure;
}

// Also serves the kinds that have no system error behind them, such as UnsupportedArchitecture; os
// then stays empty and text() does not read it.
StagingError os_failure(StagingKind kind, std::string subject, setup::OsError error = {}) {
    StagingError failure;
    failure.kind = kind;
    failure.subject = std::move(subject);
    failure.os = std::move(error);
    return failure;
}

// Both forms are needed because a target path joins a directory written with backslashes to an
// entry path written with "/".
bool is_separator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// The part before the last separator; nothing when there is none.
std::optional<std::u16string> parent_of(std::u16string_view path) {
    // After the loop end is one past the last separator. For "C:\a\b/c.inf" that is just behind
    // the "/", and the result is "C:\a\b".
    std::size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;
    if (end == 0) return std::nullopt;
    // Steps back over a run of separators, so "C:\a//b.inf" gives "C:\a". A path with nothing
    // before that run, such as "\b.inf", has no parent here.
    std::size_t cut = end - 1;
    while (cut > 0 && is_separator(path[cut - 1])) --cut;
    if (cut == 0) return std::nullopt;
    return std::u16string(path.substr(0, cut));
}

// Writes one entry and proves it by reading it back.
std::optional<StagingError> stage_entry(setup::StagingFiles& files, std::u16string_view directory,
                                        const PayloadEntry& entry) {
    const std::u16string target = std::u16string(directory) + u"\\" + widen(entry.relative_path);
    const std::string target_text = narrow(target);
    const auto parent = parent_of(target);
    if (!parent) return os_failure(StagingKind::InvalidPayloadPath, std::string(entry.relative_path));
    if (auto made = files.create_directories(*parent); !made) {
        return os_failure(StagingKind::PayloadWriteFailed, narrow(*parent), made.error());
    }
    auto file = files.create_new(target);
    if (!file) return os_failure(StagingKind::PayloadWriteFailed, target_text, file.error());
    // A write may take fewer bytes than offered: with 10 bytes and writes of 4 and 6, rest shrinks
    // from 10 to 6 to 0. An empty entry skips the loop and leaves an empty file.
    std::span<const std::uint8_t> rest = entry.content;
    while (!rest.empty()) {
        auto written = (*file)->write(rest);
        if (!written) return os_failure(StagingKind::PayloadWriteFailed, target_text, written.error());
        // A write that succeeds with zero bytes would leave rest unchanged and the loop would
        // never end, so it counts as a failure.
        if (*written == 0) {
            return os_failure(StagingKind::PayloadWriteFailed, target_text,
                              setup::OsError{std::nullopt, "failed to write whole buffer"});
        }
        // The clamp keeps the offset within the span; subspan with an offset beyond the size is
        // undefined.
        rest = rest.subspan(std::min(*written, rest.size()));
    }
    if (auto flushed = (*file)->flush(); !flushed) {
        return os_failure(StagingKind::PayloadWriteFailed, target_text, flushed.error());
    }
    // The file object lives until the function returns, so the read-back takes place after the
    // flush but before its destructor runs.
    auto read_back = files.read_all(target);
    if (!read_back) return os_failure(StagingKind::PayloadReadFailed, target_text, read_back.error());
    // The sizes must be compared first: std::equal reads as many bytes from the read-back as the
    // entry holds and would run past the end of a shorter one.
    const bool same = read_back->size() == entry.content.size() &&
                      std::equal(entry.content.begin(), entry.content.end(),
                                 reinterpret_cast<const std::uint8_t*>(read_back->data()));
    if (!same) return os_failure(StagingKind::PayloadMismatch, target_text);
    return std::nullopt;
}

}  // namespace

tl::expected<StagedPayload, StagingError> stage_driver_payload(setup::StagingFiles& files, Payload payload,
                                                               std::string_view architecture) {
    // The match is exact, including case and "/": for x64 the payload must hold
    // "vantrel/x64/vantrel.exe".
    const std::string manager_entry = fmt::format("vantrel/{}/vantrel.exe", architecture);
    bool has_manager = false;
    for (const PayloadEntry& entry : payload) has_manager = has_manager || entry.relative_path == manager_entry;
    if (!has_manager)
        return tl::unexpected(os_failure(StagingKind::UnsupportedArchitecture, std::string(architecture)));

    auto base = files.program_data();
    if (!base) return tl::unexpected(system_failure(StagingKind::ProgramDataUnresolved, base.error()));
    auto descriptor = files.security_descriptor(kStagingSddl);
    if (!descriptor) return tl::unexpected(system_failure(StagingKind::SecurityDescriptorFailed, descriptor.error()));
    // Avoids a doubled separator when the base already ends in one: "C:\ProgramData\" and
    // "C:\ProgramData" lead to the same path.
    const bool ends_in_separator = !base->empty() && is_separator(base->back());

    std::u16string directory;
    // Attempts 0, 1 and 2 each try a new GUID; the fourth pass gives up.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3) return tl::unexpected(os_failure(StagingKind::NoUniqueDirectory, {}));
        auto guid = files.new_guid();
        if (!guid) return tl::unexpected(system_failure(StagingKind::NameGenerationFailed, guid.error()));
        std::u16string path = *base + (ends_in_separator ? u"" : u"\\") + staging_name(*guid);
        // The descriptor is part of the creation itself, so the directory does not first exist
        // with inherited permissions.
        auto created = files.create_directory(path, **descriptor);
        if (created) {
            directory = std::move(path);
            break;
        }
        // Only a name collision is retried, and the existing directory is left alone, since its
        // contents and permissions are not ours. Any other error would hit the next name too and
        // ends the staging.
        if (created.error().last_error != setup::win::kAlreadyExists) {
            return tl::unexpected(
                system_failure(StagingKind::DirectoryCreateFailed, created.error().error, narrow(path)));
        }
    }
    descriptor->reset();

    // These paths are composed here, not taken from the entries, so the payload's relative paths
    // must follow the same layout.
    StagedPaths paths{directory, directory + u"\\vantrel\\" + widen(architecture) + u"\\vantrel.exe",
                      directory + u"\\driver\\" + widen(setup::kInfFileName)};
    StagedPayload staged(files, std::move(paths));
    for (const PayloadEntry& entry : payload) {
        if (auto failed = stage_entry(files, directory, entry)) {
            // Removes the partial tree at once; the destructor then finds a null pointer and does
            // nothing.
            staged.remove();
            return tl::unexpected(std::move(*failed));
        }
    }
    // The result is built by moving from staged, which clears its pointer, so the local's
    // destructor leaves the directory in place.
    return staged;
}

}  // namespace ostrelle::corvane
