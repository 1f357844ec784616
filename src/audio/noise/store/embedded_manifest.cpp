// The manifest of the models this program carries.
#include "audio/noise/store/protected_store.h"

namespace ostrelle::audio::noise {

// The literal has static storage, so the returned view stays valid for the whole run. Its numbers
// must equal kSupportedContract and the limits in check_contract, and both paths must match
// kNoiseModelFile and kVadModelFile, or load_noise_model fails before a session is made.
std::string_view embedded_manifest() {
    return R"json({
  "default_model": "v3",
  "models": [
    {
      "name": "v3",
      "path": "v3.onnx",
      "vad_path": "vad_v3.onnx",
      "frame_size": 480,
      "sample_rate": 48000,
      "callback_hops": 2,
      "description": "Band-wise noise tracker with decision-directed Wiener gains and a four-hop look-ahead, with a matched voice-activity sidecar",
      "contract": {
        "version": 2,
        "fft_size": 960,
        "num_erb_bins": 32,
        "num_df_bins": 96,
        "conv_lookahead": 4,
        "df_lookahead": 4,
        "df_order": 7,
        "df_pathway_history_frames": 5,
        "recurrent_state_shape": [3, 8, 64]
      }
    }
  ]
}
)json";
}

}  // namespace ostrelle::audio::noise
