// Console, token and shell, processes, boxes, time, services and the wave/registry/volume calls of
// the simulated machine; and the seams of one process put together.
#include "setup_common/sim/sim_seams.h"

#include <fmt/format.h>

#include "platform/sim/win_errors.h"
#include "setup_common/text16.h"

namespace ostrelle::setup::sim {

using F = SimSetupFaults;

namespace {

// ---- console --------------------------------------------------------------------------------

class SimConsole final : public Console {
public:
    // Output collects in the process's own out and err strings, which SimSetup::run hands to its
    // caller once the program has returned. The process is held by reference and must outlive the
    // console.
    explicit SimConsole(SimProcess& process) : process_(process) {}
    std::u16string command_line() override { return process_.command_line; }
    OsStatus write_out(std::string_view utf8) override {
        // Appends, so several writes join in the order they were made. No line end is added, and
        // the status is a success whatever the text.
        process_.out += utf8;
        return {};
    }
    void write_err(std::string_view utf8) override { process_.err += utf8; }

private:
    SimProcess& process_;
};

// ---- token, shell -----------------------------------------------------------------------------

class SimStarted final : public StartedProcess {
public:
    SimStarted(SimSetup& setup, std::uint32_t code) : setup_(setup), code_(code) {}
    // Nothing is left to wait for: SimSetup::run has called the program and got its exit code
    // before shell_execute builds this object.
    void wait() override {}
    HrResult<std::uint32_t> exit_code() override {
        // A fault makes reading the code fail although the program did run. A nonzero exit code of
        // the program itself is not an error here and is returned as a value.
        if (auto fault = setup_.machine().faults().take(F::kElevatedExitCode)) {
            return hr_failure(SimSetup::hr_error(hresult_from_win32(*fault)));
        }
        return code_;
    }

private:
    SimSetup& setup_;
    std::uint32_t code_;
};

// Answers questions about the rights and image of one process and starts others with a verb. The
// elevated flag is the whole token model: it is read from the calling process and handed on to the
// one being started.
class SimElevation final : public Elevation {
public:
    SimElevation(SimSetup& setup, SimProcess& process) : setup_(setup), process_(process) {}

    HrResult<bool> process_elevated() override {
        // The faults are asked in the order of the real calls, opening the token and then reading
        // it, so if both are set the first decides the error.
        auto& faults = setup_.machine().faults();
        if (auto code = faults.take(F::kOpenToken)) return hr_failure(SimSetup::hr_error(hresult_from_win32(*code)));
        if (auto code = faults.take(F::kTokenInformation)) {
            return hr_failure(SimSetup::hr_error(hresult_from_win32(*code)));
        }
        return process_.elevated;
    }

    OsResult<std::u16string> current_executable() override {
        if (auto code = setup_.machine().faults().take(F::kModuleFileName)) return os_failure(SimSetup::os_error(*code));
        return process_.image;
    }

    tl::expected<std::unique_ptr<StartedProcess>, ShellExecuteFailure> shell_execute(
        const ShellExecuteRequest& request) override {
        // Gives each failure twice, as the Win32 code and as an HRESULT with its text, so that
        // both describe the same cause.
        const auto failed = [](WinError code) {
            return tl::unexpected(ShellExecuteFailure{code, SimSetup::hr_error(hresult_from_win32(code))});
        };
        if (auto code = setup_.machine().faults().take(F::kShellExecute)) return failed(*code);
        // Without the runas verb the new process gets the rights of its parent, and the prompt
        // setting has no effect.
        bool elevated = process_.elevated;
        if (request.verb == u"runas") {
            using Prompt = platform::sim::SimSession::Prompt;
            // The setting is copied out so that the session is not held while the program runs,
            // because SimSetup::run enters the session again to record the launch.
            const auto [prompt, failure] = setup_.machine().session().with(
                [](auto& data) { return std::pair{data.prompt, data.prompt_failure}; });
            // A declined or failed prompt returns before SimSetup::run, so no launch is recorded
            // for it. A prompt setting other than these two counts as consent.
            if (prompt == Prompt::Decline) return failed(win::kCancelled);
            if (prompt == Prompt::Fail) return failed(failure);
            elevated = true;
        }
        // The file is quoted so that a path with blanks stays one argument: C:\My App\a.exe with
        // /q gives "C:\My App\a.exe" /q. With empty parameters the blank after the closing quote
        // remains.
        const std::u16string line = u"\"" + request.file + u"\" " + request.parameters;
        // The program runs to its end inside this call. The two null pointers mean that its output
        // is dropped, unlike in run_captured.
        auto code = setup_.run(request.file, line, request.directory, elevated, request.verb, request.show, nullptr,
                               nullptr);
        if (!code) return failed(code.error());
        return std::make_unique<SimStarted>(setup_, *code);
    }

private:
    SimSetup& setup_;
    SimProcess& process_;
};

// Starts programs whose output the caller wants to read. They run within the call, so the result
// is complete on return.
class SimChildren final : public ChildProcesses {
public:
    SimChildren(SimSetup& setup, SimProcess& process) : setup_(setup), process_(process) {}
    OsResult<CapturedRun> run_captured(std::u16string_view program, std::u16string_view command_line,
                                       std::u16string_view directory) override {
        // Checked before the run, so a fault leaves no entry in the list of launches.
        if (auto code = setup_.machine().faults().take(F::kCreateProcess)) return os_failure(SimSetup::os_error(*code));
        CapturedRun run;
        // A child gets the elevation of its parent and no prompt. The empty verb and the show
        // value 0 go into the launch record, which tells such a run apart from one made with a
        // verb.
        auto code = setup_.run(program, command_line, directory, process_.elevated, u"", 0, &run.out, &run.err);
        if (!code) return os_failure(SimSetup::os_error(code.error()));
        // A nonzero exit code still counts as a successful run; os_failure is for a program that
        // could not be started.
        run.exit_code = *code;
        return run;
    }

private:
    SimSetup& setup_;
    SimProcess& process_;
};

// ---- boxes, time ------------------------------------------------------------------------------

class SimBoxes final : public Boxes {
public:
    SimBoxes(SimSetup& setup, SimProcess& process) : setup_(setup), process_(process) {}
    void message_box(std::u16string_view text, std::u16string_view title, std::uint32_t style) override {
        // The box is recorded in the session and the call returns at once, so nobody has to close
        // it and the program goes on.
        setup_.machine().session().with([&](auto& data) {
            data.boxes.push_back({std::u16string(text), std::u16string(title), style});
        });
    }
    // Gives the text as a caller with a fixed buffer would see it. The room counts the closing
    // null, so at most room - 1 characters come back; an unknown code without text gives an empty
    // string.
    std::u16string system_message(std::uint32_t code, std::size_t room) override {
        std::string text = SimSetup::system_text(code);
        // The test for 0 must come before the subtraction below, where room - 1 would wrap round
        // to a huge number and switch the limit off.
        if (text.empty() || room == 0) return {};
        // The message table's line break, turned into a blank by the width mask.
        std::u16string wide = widen(text) + u" ";
        // "Invalid pointer" has 15 characters, 16 with the blank. A room of 17 keeps them all, 16
        // cuts the blank, and 1 leaves an empty string.
        if (wide.size() > room - 1) wide.resize(room - 1);
        return wide;
    }
    OsVersion os_version() override {
        return setup_.machine().session().with([](auto& data) { return OsVersion{data.os_platform_id, data.os_major, data.os_minor}; });
    }
    std::u16string command_line() override { return process_.command_line; }

private:
    SimSetup& setup_;
    SimProcess& process_;
};

// Keeps program time on the machine's clock, so that waits and things due at a set time, such as a
// service that is stopping, agree.
class SimTiming final : public Timing {
public:
    explicit SimTiming(SimSetup& setup) : setup_(setup) {}
    void sleep(std::chrono::milliseconds duration) override {
        base::Clock& clock = setup_.machine().clock();
        // A manual clock is moved forward instead of waiting, so a polling loop with sleeps
        // reaches its end without real time passing. Another kind of clock does its own sleep.
        if (auto* manual = dynamic_cast<base::ManualClock*>(&clock)) {
            manual->advance(duration);
        } else {
            clock.sleep_for(duration);
        }
    }
    // Ticks come from the session and not from the clock used by monotonic, so values of the two
    // must not be compared or mixed.
    std::uint32_t tick_count() override { return setup_.machine().session().tick_count(); }
    std::chrono::nanoseconds monotonic() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(setup_.machine().clock().now().time_since_epoch());
    }

private:
    SimSetup& setup_;
};

// ---- services ---------------------------------------------------------------------------------

class SimService final : public Service {
public:
    // Keeps the name and not a pointer to the entry, because the list of services can change
    // between calls. The entry is looked up afresh each time.
    SimService(SimSetup& setup, std::u16string name) : setup_(setup), name_(std::move(name)) {}
    WinResult<std::uint32_t> query_state() override {
        if (auto code = setup_.machine().faults().take(F::kQueryService, narrow(name_))) return win_failure(*code);
        // The time is read before entering the device tree, so the clock is not called while the
        // tree is held.
        const auto now = setup_.machine().clock().now();
        return setup_.machine().device_tree().with([&](auto& data) -> WinResult<std::uint32_t> {
            auto* service = data.service(name_);
            // The service existed when it was opened, so a missing entry means that it was deleted
            // since then. The open handle reports that as marked for deletion, not as unknown.
            if (service == nullptr) return win_failure(win::kServiceMarkedForDelete);
            // A stop that takes time is worked out from the clock: with stops_at at 5 s the
            // service is running at 4.9 s and stopped at exactly 5 s. The running flag itself is
            // not changed here.
            return service->running && now < service->stops_at ? kServiceRunning : kServiceStopped;
        });
    }
    WinStatus remove() override {
        if (auto code = setup_.machine().faults().take(F::kDeleteService, narrow(name_))) return win_failure(*code);
        return setup_.machine().device_tree().with([&](auto& data) -> WinStatus {
            auto* service = data.service(name_);
            if (service == nullptr) return win_failure(win::kServiceMarkedForDelete);
            // Compares addresses, so just the entry that was found goes, whatever its neighbours
            // are called. The service pointer must not be used after this. A running service is
            // removed too, without waiting for a stop.
            std::erase_if(data.services, [&](const auto& s) { return &s == service; });
            return {};
        });
    }

private:
    SimSetup& setup_;
    std::u16string name_;
};

class SimServiceManager final : public ServiceManager {
public:
    explicit SimServiceManager(SimSetup& setup) : setup_(setup) {}
    WinResult<std::unique_ptr<Service>> open(std::u16string_view name) override {
        if (auto code = setup_.machine().faults().take(F::kOpenService, narrow(name))) return win_failure(*code);
        // Existence is tested here so that an unknown name fails on opening. This error differs
        // from the one for a service that vanishes while a handle to it is open.
        const bool exists = setup_.machine().device_tree().with([&](auto& data) { return data.service(name) != nullptr; });
        if (!exists) return win_failure(win::kServiceDoesNotExist);
        return std::make_unique<SimService>(setup_, std::u16string(name));
    }

private:
    SimSetup& setup_;
};

class SimServices final : public Services {
public:
    explicit SimServices(SimSetup& setup) : setup_(setup) {}
    WinResult<std::unique_ptr<ServiceManager>> open_manager() override {
        if (auto code = setup_.machine().faults().take(F::kOpenManager)) return win_failure(*code);
        return std::make_unique<SimServiceManager>(setup_);
    }

private:
    SimSetup& setup_;
};

// ---- wave devices, Sound Mapper, volumes ------------------------------------------------------

constexpr std::string_view kSoundMapper = "Software\\Microsoft\\Multimedia\\Sound Mapper";

// Follows the registry calls in reporting plain codes, with 0 for success. It owns the key, which
// is released together with this object.
class SimSoundMapperKey final : public SoundMapperKey {
public:
    explicit SimSoundMapperKey(std::unique_ptr<platform::RegistryKey> key) : key_(std::move(key)) {}
    // Copies the raw data without looking at its type. The length is not reported: 10 bytes read
    // into a buffer of 16 leave the last 6 as they were, so the caller should clear the buffer
    // first.
    WinError query(std::u16string_view name, std::span<std::uint8_t> buffer) override {
        auto value = key_->query_value(narrow(name));
        if (!value) return value.error().code;
        // Data that does not fit is refused whole, and the buffer stays untouched. Data of exactly
        // the buffer's size still fits.
        if (value->data.size() > buffer.size()) return win::kMoreData;
        std::copy(value->data.begin(), value->data.end(), buffer.begin());
        return 0;
    }
    WinError set_string(std::u16string_view name, std::u16string_view text) override {
        auto set = key_->set_value(narrow(name), platform::RegistryValue::string(narrow(text)));
        return set ? 0 : set.error().code;
    }

private:
    std::unique_ptr<platform::RegistryKey> key_;
};

// Continues a walk that first_volume began. It keeps an index into the machine's list, not a copy,
// so a change to the list between calls shows in the results.
class SimVolumeSearch final : public VolumeSearch {
public:
    SimVolumeSearch(SimSetup& setup, std::size_t next) : setup_(setup), next_(next) {}
    WinResult<std::u16string> next() override {
        return setup_.machine().device_tree().with([&](auto& data) -> WinResult<std::u16string> {
            // The index moves only when a name is returned, so calls after the end keep giving the
            // same code, the one first_volume gives for an empty list.
            if (next_ >= data.volumes.size()) return win_failure(18);
            return data.volumes[next_++].name;
        });
    }

private:
    SimSetup& setup_;
    std::size_t next_;
};

class SimWaveRegistry final : public WaveRegistry {
public:
    explicit SimWaveRegistry(SimSetup& setup) : setup_(setup) {}

    WinResult<std::uint32_t> preferred_device(WaveDirection direction) override {
        const bool in = direction == WaveDirection::In;
        // The direction is passed with the fault, so a failure can be set for recording and
        // playback separately.
        if (auto code = setup_.machine().faults().take(F::kWavePreferred, in ? "in" : "out")) return win_failure(*code);
        return setup_.machine().device_tree().with([&](auto& data) -> WinResult<std::uint32_t> {
            const auto& preferred = in ? data.wave.preferred_in : data.wave.preferred_out;
            // No preferred device is set for this direction. This is a failure and not device 0,
            // which is a valid number.
            if (!preferred) return win_failure(1);  // MMSYSERR_ERROR
            return *preferred;
        });
    }

    WinResult<std::u16string> product_name(WaveDirection direction, std::uint32_t device) override {
        const bool in = direction == WaveDirection::In;
        if (auto code = setup_.machine().faults().take(F::kWaveCaps, in ? "in" : "out")) return win_failure(*code);
        return setup_.machine().device_tree().with([&](auto& data) -> WinResult<std::u16string> {
            const auto& names = in ? data.wave.in : data.wave.out;
            // Devices are numbered from 0: with two names, 0 and 1 are valid and 2 is refused.
            // Large special numbers fail here as well.
            if (device >= names.size()) return win_failure(2);  // MMSYSERR_BADDEVICEID
            // The wave API's name field holds 32 characters with the closing null, so a name of 40
            // characters comes back as its first 31. Code that compares names has to allow for
            // that.
            return names[device].substr(0, 31);
        });
    }

    Created create_sound_mapper_key() override {
        auto key = setup_.machine().registry().create_key(platform::RegistryRoot::CurrentUser, kSoundMapper,
                                                         platform::RegistryRead | platform::RegistryWrite);
        // The key pointer is null exactly when the code tells of a failure, so the code must be
        // checked before the key is used.
        if (!key) return {key.error().code, nullptr};
        return {0, std::make_unique<SimSoundMapperKey>(std::move(*key))};
    }

    WinResult<FirstVolume> first_volume() override {
        if (auto code = setup_.machine().faults().take(F::kFirstVolume)) return win_failure(*code);
        return setup_.machine().device_tree().with([&](auto& data) -> WinResult<FirstVolume> {
            if (data.volumes.empty()) return win_failure(18);
            // The first name is returned here, so the search starts at index 1; starting at 0
            // would give that volume twice.
            return FirstVolume{std::make_unique<SimVolumeSearch>(setup_, 1), data.volumes[0].name};
        });
    }

    std::uint32_t drive_type(std::u16string_view volume_name) override {
        return setup_.machine().device_tree().with([&](auto& data) -> std::uint32_t {
            for (const auto& volume : data.volumes) {
                // The name must match exactly, in letter case and with its closing backslash, as
                // first_volume and next return it.
                if (volume.name == volume_name) return volume.drive_type;
            }
            return 1;  // DRIVE_NO_ROOT_DIR
        });
    }

    // Takes the device name, which is the volume name without its last character, the backslash. A
    // full volume name is therefore not found.
    WinStatus flush_volume(std::u16string_view device_name) override {
        if (auto code = setup_.machine().faults().take(F::kFlushVolume, narrow(device_name))) return win_failure(*code);
        return setup_.machine().device_tree().with([&](auto& data) -> WinStatus {
            for (auto& volume : data.volumes) {
                if (volume.name.size() == device_name.size() + 1 && volume.name.starts_with(device_name)) {
                    if (!volume.can_open) return win_failure(win::kAccessDenied);
                    // Counts successful flushes only; a volume that cannot be opened returns
                    // before this.
                    ++volume.flushes;
                    return {};
                }
            }
            return win_failure(win::kFileNotFound);
        });
    }

private:
    SimSetup& setup_;
};

// ---- one process ------------------------------------------------------------------------------

class ProcessSeams final : public SimProcessSeams {
public:
    // Builds the whole set at once. Parts keep references to the setup and the process, so both
    // must outlive this object. A null console selects the process's own, which gathers output for
    // SimSetup::run.
    ProcessSeams(SimSetup& setup, SimProcess& process, Console* console)
        : own_console_(make_console(process)),
          console_(console != nullptr ? console : own_console_.get()),
          elevation_(make_elevation(setup, process)),
          children_(make_children(setup, process)),
          staging_(make_staging_files(setup)),
          files_(make_system_files(setup, process)),
          audio_(make_audio_system(setup)),
          setup_api_(make_setup_api(setup)),
          services_(make_services(setup)),
          wave_(make_wave_registry(setup)),
          boxes_(make_boxes(setup, process)),
          timing_(make_timing(setup)) {}

    // These accessors lend references to parts owned here; they are valid as long as this object
    // lives.
    Console& console() override { return *console_; }
    Elevation& elevation() override { return *elevation_; }
    ChildProcesses& children() override { return *children_; }
    StagingFiles& staging() override { return *staging_; }
    SystemFiles& files() override { return *files_; }
    AudioSystem& audio() override { return *audio_; }
    SetupApi& setup_api() override { return *setup_api_; }
    Services& services() override { return *services_; }
    WaveRegistry& wave() override { return *wave_; }
    Boxes& boxes() override { return *boxes_; }
    Timing& timing() override { return *timing_; }

private:
    // Must stay declared before console_: members are initialised in order of declaration, and
    // console_ may take its pointer from this one.
    std::unique_ptr<Console> own_console_;
    // Not owned. When the caller passed a console, it must outlive this object.
    Console* console_;
    std::unique_ptr<Elevation> elevation_;
    std::unique_ptr<ChildProcesses> children_;
    std::unique_ptr<StagingFiles> staging_;
    std::unique_ptr<SystemFiles> files_;
    std::unique_ptr<AudioSystem> audio_;
    std::unique_ptr<SetupApi> setup_api_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<WaveRegistry> wave_;
    std::unique_ptr<Boxes> boxes_;
    std::unique_ptr<Timing> timing_;
};

}  // namespace

// The factories are outside the unnamed namespace because the header declares them for other
// files, while the classes they build stay hidden behind their interfaces.
std::unique_ptr<Services> make_services(SimSetup& setup) {
    return std::make_unique<SimServices>(setup);
}
std::unique_ptr<Elevation> make_elevation(SimSetup& setup, SimProcess& process) {
    return std::make_unique<SimElevation>(setup, process);
}
std::unique_ptr<ChildProcesses> make_children(SimSetup& setup, SimProcess& process) {
    return std::make_unique<SimChildren>(setup, process);
}
std::unique_ptr<Console> make_console(SimProcess& process) {
    return std::make_unique<SimConsole>(process);
}
std::unique_ptr<WaveRegistry> make_wave_registry(SimSetup& setup) {
    return std::make_unique<SimWaveRegistry>(setup);
}
std::unique_ptr<Boxes> make_boxes(SimSetup& setup, SimProcess& process) {
    return std::make_unique<SimBoxes>(setup, process);
}
std::unique_ptr<Timing> make_timing(SimSetup& setup) {
    return std::make_unique<SimTiming>(setup);
}

// Meant to be called by a program for the process it was given. Output written to a console passed
// here reaches process.out only if that console puts it there.
std::unique_ptr<SimProcessSeams> SimSetup::seams_for(SimProcess& process, Console* console) {
    return std::make_unique<ProcessSeams>(*this, process, console);
}

}  // namespace ostrelle::setup::sim
