// The one translation unit that holds the PNG decoder's implementation.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb_image.h>

#include <memory>

#include "tray/status_menu.h"

namespace ostrelle::tray {

platform::shell::ShellResult<platform::shell::RgbaImage> decode_tray_icon_png(std::span<const std::uint8_t> png) {
    // The decoder takes its length as an int, so a larger size must be turned away before the cast
    // below.
    if (png.size() > static_cast<std::size_t>(INT32_MAX)) return tl::unexpected(std::string("Failed to read PNG header"));
    const auto* data = reinterpret_cast<const stbi_uc*>(png.data());
    const int length = static_cast<int>(png.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    // Reads the header alone, which lets a bad header and bad pixel data give different errors.
    if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0 || height <= 0) {
        return tl::unexpected(std::string("Failed to read PNG header"));
    }
    // The final 4 asks for RGBA whatever the file holds; `channels` still reports the file's own
    // count and is not used for sizes. The buffer belongs to the decoder and goes back through
    // stbi_image_free on every return.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(data, length, &width, &height, &channels, 4), stbi_image_free);
    if (!pixels) return tl::unexpected(std::string("Failed to decode PNG frame"));
    platform::shell::RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    // Widened before multiplying so the product is not computed in int. A 32 by 32 icon gives 4096
    // bytes.
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    image.rgba.assign(pixels.get(), pixels.get() + size);
    return image;
}

}  // namespace ostrelle::tray
