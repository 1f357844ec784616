// Shared libraries loaded at run time.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/system_error.h"

namespace ostrelle::platform {

class Library {
public:
    virtual ~Library() = default;
    // The address of an exported symbol, or null.
    virtual void* symbol(std::string_view name) const = 0;
};

class DynamicLibraries {
public:
    virtual ~DynamicLibraries() = default;
    // Loads a library by path, or by bare name through the system's safe search: on Windows the
    // program's folder and System32, never the working directory or PATH.
    virtual SystemResult<std::shared_ptr<Library>> open(const std::filesystem::path& path) = 0;
};

}  // namespace ostrelle::platform
