// Small fixtures shared by the logging tests: a scratch folder, files on disk, fake environment and
// paths.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "platform/environment.h"
#include "platform/paths.h"

namespace ostrelle::logging::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device seed;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The running test's name says which test left a folder behind, and the random number
        // keeps two runs at once from sharing one.
        std::string name = std::string("ostrelle-log-") + (info ? info->name() : "test") + "-" + std::to_string(seed());
        // Parameterised tests have names such as "Case/0". With the slash left in, the name would
        // make two nested folders, and the destructor would remove only the inner one.
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = fs::temp_directory_path() / name;
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        // The error_code overload reports a failed removal, such as a file still open on Windows,
        // without throwing, since an exception leaving a destructor ends the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& child) const { return path_ / child; }

private:
    fs::path path_;
};

// Binary mode leaves line endings as they are on disk. A file that cannot be opened reads as an
// empty string.
inline std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binary mode also makes the size on disk equal content.size(), which write_file_of_size depends
// on. Existing content is replaced.
inline void write_file(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file of `size` bytes of 'x'.
inline void write_file_of_size(const fs::path& file, std::uint64_t size) {
    write_file(file, std::string(static_cast<std::size_t>(size), 'x'));
}

class FakeEnvironment final : public platform::Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        // The map has no lookup by string_view, hence the temporary string. Names match
        // case-sensitively, and a variable set to "" is found, unlike one that is absent.
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, std::string> values;
};

class FakePaths final : public platform::Paths {
public:
    platform::SystemResult<fs::path> executable_path() const override {
        if (!executable) return platform::system_failure(platform::win_error::file_not_found);
        return *executable;
    }
    platform::SystemResult<fs::path> known_folder(platform::KnownFolder) const override {
        return platform::system_failure(platform::win_error::file_not_found);
    }

    // Leave this unset to make executable_path() fail with file_not_found.
    std::optional<fs::path> executable;
};

}  // namespace ostrelle::logging::testing
