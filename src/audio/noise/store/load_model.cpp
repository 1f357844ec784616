/*
 * Turns a manifest and a file opener into a running model, stopping at the first step that fails.
 * The entry is chosen and its contract checked before any file is opened, so an unsupported model
 * is never deciphered. Both files are then open together while the sessions are created from them.
 */
#include "audio/noise/store/load_model.h"

#include <fmt/format.h>

#include "audio/noise/store/manifest.h"

namespace ostrelle::audio::noise {

base::Result<std::unique_ptr<NoiseModelRuntime>> load_noise_model(const std::optional<std::string>& requested,
                                                                 const ModelCatalog& catalog, SessionFactory& engine) {
    auto manifest = parse_manifest(catalog.manifest);
    if (!manifest) return tl::unexpected(manifest.error());
    auto entry = select_model(*manifest, requested);
    if (!entry) return tl::unexpected(entry.error());
    const NoiseModelEntry& e = **entry;
    if (auto checked = check_contract(e); !checked) return tl::unexpected(checked.error());

    auto model = catalog.open(e.path);
    if (!model) return tl::unexpected(model.error());
    std::optional<ModelBytes> vad_bytes;
    if (e.vad_path) {
        auto vad = catalog.open(*e.vad_path);
        if (!vad) return tl::unexpected(vad.error());  // the model's bytes are wiped on the way out
        vad_bytes = std::move(*vad);
    }
    std::optional<VadModelInput> vad_input;
    // This input only views vad_bytes, so the buffer must stay unwiped until
    // create_noise_model_runtime returns.
    if (vad_bytes) vad_input = VadModelInput{vad_bytes->bytes(), *e.vad_path};
    auto runtime = create_noise_model_runtime(engine, model->bytes(), e.path, vad_input);
    if (vad_bytes) vad_bytes->wipe_and_release();
    model->wipe_and_release();
    // The result is tested after both wipes, so a failed creation leaves no plain bytes either.
    if (!runtime) return base::fail(base::Error(fmt::format("Failed to load model '{}'", e.name), runtime.error()));
    return runtime;
}

}  // namespace ostrelle::audio::noise
