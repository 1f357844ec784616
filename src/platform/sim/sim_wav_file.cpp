/*
 * Records audio to disk block by block, with a header that is patched in place. create writes the
 * header of an empty recording and remembers where its size fields lie; both append overloads
 * check the sample type and hand raw bytes to append_bytes, which writes them at the end and then
 * rewrites the sizes. Writes go to explicit offsets, with the end derived from data_bytes_. Once a
 * block's write fails or the size limit is hit, failed_ stays set and later appends are refused.
 */
#include "platform/sim/sim_wav_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace ostrelle::platform::sim {

namespace {

constexpr std::uint64_t kMaxRiffSize = 0xFFFFFFFF;

// Where the chunk tagged `tag` starts in a header, or 0.
std::uint32_t find_chunk(const std::vector<std::uint8_t>& header, std::string_view tag) {
    // The first chunk follows the 12 bytes of RIFF tag, size and WAVE tag, so 0 cannot be a real
    // position. A 16-byte chunk at 12 is followed by the next at 12 + 8 + 16 = 36.
    for (std::size_t at = 12; at + 8 <= header.size();) {
        if (std::equal(tag.begin(), tag.end(), header.begin() + static_cast<std::ptrdiff_t>(at),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
            return static_cast<std::uint32_t>(at);
        }
        std::uint32_t size = 0;
        std::memcpy(&size, header.data() + at + 4, 4);
        at += 8 + size;
    }
    return 0;
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        // pwrite may store fewer bytes than asked, so the rest is tried again. A result of 0
        // counts as failure, or the loop could spin.
        const ssize_t written = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

bool write_u32(int fd, std::uint32_t value, std::uint64_t offset) {
    const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                               static_cast<std::uint8_t>(value >> 16),
                                               static_cast<std::uint8_t>(value >> 24)};
    return write_all(fd, bytes.data(), bytes.size(), offset);
}

std::string host_error_text() {
    return std::strerror(errno);
}

}  // namespace

base::Result<std::unique_ptr<SimWavFile>> SimWavFile::create(const std::filesystem::path& file, base::WavFormat format,
                                                             Samples samples) {
    auto header = samples == Samples::I16 ? base::encode_wav(format, std::span<const std::int16_t>())
                                          : base::encode_wav(format, std::span<const float>());
    if (!header) return base::fail(header.error().context(fmt::format("cannot record to {}", file.string())));
    // Opened after the header is encoded, so a format that encode_wav refuses leaves an existing
    // file uncut.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::fail(fmt::format("cannot record to {}: {}", file.string(), host_error_text()));
    std::unique_ptr<SimWavFile> wav(new SimWavFile);
    wav->path_ = file;
    wav->fd_ = fd;
    wav->samples_ = samples;
    wav->block_align_ = format.channels * (samples == Samples::I16 ? 2u : 4u);
    wav->header_bytes_ = static_cast<std::uint32_t>(header->size());
    wav->data_size_at_ = find_chunk(*header, "data") + 4;
    const std::uint32_t fact = find_chunk(*header, "fact");
    wav->fact_count_at_ = fact == 0 ? 0 : fact + 8;
    if (!write_all(fd, header->data(), header->size(), 0)) {
        return base::fail(fmt::format("cannot record to {}: {}", file.string(), host_error_text()));
    }
    return wav;
}

SimWavFile::~SimWavFile() {
    if (fd_ >= 0) ::close(fd_);
}

base::Status SimWavFile::append(std::span<const std::int16_t> samples) {
    if (samples_ != Samples::I16) return base::fail(fmt::format("{} records float samples", path_.string()));
    return append_bytes(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes());
}

base::Status SimWavFile::append(std::span<const float> samples) {
    if (samples_ != Samples::F32) return base::fail(fmt::format("{} records 16-bit samples", path_.string()));
    return append_bytes(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes());
}

base::Status SimWavFile::append_bytes(const std::uint8_t* bytes, std::size_t size) {
    if (failed_) return base::fail(fmt::format("{} is no longer written", path_.string()));
    // Bytes of a partial frame are dropped, not kept for the next call: with 4-byte frames, 10
    // bytes become 8.
    size -= size % block_align_;
    if (size == 0) return {};
    // The RIFF size leaves out the first 8 bytes of the file. With a 44-byte header that allows
    // 4294967259 data bytes; a block that would pass the limit is refused whole.
    if (header_bytes_ - 8 + data_bytes_ + size > kMaxRiffSize) {
        failed_ = true;
        return base::fail(
            fmt::format("{} is full (a WAV file holds at most 4 GiB); the rest is not recorded", path_.string()));
    }
    // The samples first, then the sizes that make them part of the file: a run killed between
    // the two leaves the file as it was after the block before.
    const std::uint64_t data_bytes = data_bytes_ + size;
    // With a 44-byte header, 1000 data bytes on file and 400 new, the block goes to offset 1044,
    // the RIFF size becomes 1436 and the data size 1400.
    if (!write_all(fd_, bytes, size, header_bytes_ + data_bytes_) ||
        !write_u32(fd_, static_cast<std::uint32_t>(header_bytes_ - 8 + data_bytes), 4) ||
        !write_u32(fd_, static_cast<std::uint32_t>(data_bytes), data_size_at_) ||
        (fact_count_at_ != 0 &&
         !write_u32(fd_, static_cast<std::uint32_t>(data_bytes / block_align_), fact_count_at_))) {
        failed_ = true;
        return base::fail(fmt::format("cannot write {}: {}", path_.string(), host_error_text()));
    }
    // Moved on after all the writes succeeded, so frames() leaves out a block that failed partway.
    data_bytes_ = data_bytes;
    return {};
}

}  // namespace ostrelle::platform::sim
