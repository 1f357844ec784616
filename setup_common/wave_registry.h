// The wave mapper's preferred devices and their names, the user's Sound Mapper settings in the
// registry, and the machine's volumes: what the installation touches besides SetupAPI.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "setup_common/win_types.h"

namespace ostrelle::setup {

enum class WaveDirection { In, Out };

inline constexpr std::uint32_t kWaveMapperNone = 0xFFFFFFFFu;
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kDriveRemote = 4;
inline constexpr std::uint32_t kDriveCdrom = 5;

// HKEY_CURRENT_USER\Software\Microsoft\Multimedia\Sound Mapper; destroying it closes it.
class SoundMapperKey {
public:
    virtual ~SoundMapperKey() = default;
    // RegQueryValueExW into `buffer`: the call's result code.
    virtual WinError query(std::u16string_view name, std::span<std::uint8_t> buffer) = 0;
    // RegSetValueExW(REG_SZ) with the text and its NUL: the call's result code.
    virtual WinError set_string(std::u16string_view name, std::u16string_view text) = 0;
};

// A volume search (FindFirstVolumeW); destroying it closes it (FindVolumeClose).
class VolumeSearch {
public:
    virtual ~VolumeSearch() = default;
    // FindNextVolumeW; ERROR_NO_MORE_FILES at the end.
    virtual WinResult<std::u16string> next() = 0;
};

class WaveRegistry {
public:
    virtual ~WaveRegistry() = default;
    // waveInMessage / waveOutMessage(WAVE_MAPPER, DRVM_MAPPER_PREFERRED_GET): the preferred id.
    virtual WinResult<std::uint32_t> preferred_device(WaveDirection direction) = 0;
    // waveInGetDevCapsW / waveOutGetDevCapsW: szPname.
    virtual WinResult<std::u16string> product_name(WaveDirection direction, std::uint32_t device) = 0;
    // RegCreateKeyW of the Sound Mapper key: the call's code and, on success, the key.
    struct Created {
        WinError code = 0;
        std::unique_ptr<SoundMapperKey> key;
    };
    virtual Created create_sound_mapper_key() = 0;
    // FindFirstVolumeW: the search and the first volume's name.
    struct FirstVolume {
        std::unique_ptr<VolumeSearch> search;
        std::u16string name;
    };
    virtual WinResult<FirstVolume> first_volume() = 0;
    // GetDriveTypeW.
    virtual std::uint32_t drive_type(std::u16string_view volume_name) = 0;
    // CreateFileW(GENERIC_WRITE, share read/write, OPEN_EXISTING), FlushFileBuffers, CloseHandle.
    virtual WinStatus flush_volume(std::u16string_view device_name) = 0;
};

}  // namespace ostrelle::setup
