// A WAV file written while the audio plays: each block is appended and the header's sizes are
// rewritten after it, so that a run killed at any moment leaves a file every player reads, up to
// the last whole block. Nothing is kept in memory. 16-bit PCM or 32-bit float, as base/wav.h
// writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/wav.h"

namespace ostrelle::platform::sim {

class SimWavFile {
public:
    enum class Samples { I16, F32 };

    // Creates (or empties) the file and writes the header of an empty recording.
    static base::Result<std::unique_ptr<SimWavFile>> create(const std::filesystem::path& file, base::WavFormat format,
                                                            Samples samples);
    ~SimWavFile();
    SimWavFile(const SimWavFile&) = delete;
    SimWavFile& operator=(const SimWavFile&) = delete;

    // Appends whole frames (a partial frame at the end is left out). At the format's 4 GiB
    // limit the file stops growing and this fails once; a failed write fails every later call.
    base::Status append(std::span<const std::int16_t> samples);
    base::Status append(std::span<const float> samples);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t frames() const { return data_bytes_ / block_align_; }

private:
    SimWavFile() = default;
    base::Status append_bytes(const std::uint8_t* bytes, std::size_t size);

    std::filesystem::path path_;
    int fd_ = -1;
    Samples samples_ = Samples::I16;
    std::uint32_t block_align_ = 1;
    std::uint32_t header_bytes_ = 0;
    std::uint32_t data_size_at_ = 0;
    std::uint32_t fact_count_at_ = 0;  // 0: no "fact" chunk
    std::uint64_t data_bytes_ = 0;
    bool failed_ = false;
};

}  // namespace ostrelle::platform::sim
