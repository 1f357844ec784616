/*
 * Reads the manifest JSON into plain structs, picks one entry and compares it with the one
 * contract the model step supports. parse_manifest goes down through read_manifest, read_entry and
 * read_contract, which share small field readers that name the offending key in their errors.
 * Reading checks only form and number range; whether the values can be used is decided later by
 * select_model and check_contract, which the loader calls in that order.
 */
#include "audio/noise/store/manifest.h"

#include <limits>

#include <fmt/format.h>

#include "base/json.h"

namespace ostrelle::audio::noise {

// Initialised by position, so the values must follow the order in which NoiseModelContract
// declares its fields: 960 is fft_size, 7 is df_order and 5 is df_pathway_history_frames.
const NoiseModelContract kSupportedContract{2, 960, 32, 96, 4, 4, 7, 5, {3, 8, 64}};

namespace {

using base::Json;

base::Error field_error(std::string_view key, std::string_view what) {
    return base::Error(fmt::format("`{}`: {}", key, what));
}

// The range test runs on the 64-bit value before it is narrowed to T. For a 32-bit sample_rate,
// 4294967296 is refused as out of range, where a bare cast would turn it into 0.
template <class T>
base::Result<T> read_number(const Json& value, std::string_view key) {
    if (!value.is_number_integer()) return base::fail(field_error(key, "expected a non-negative integer"));
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max()) return base::fail(field_error(key, "number out of range"));
        return static_cast<T>(v);
    }
    const auto v = value.get<std::int64_t>();
    // Negatives must go before the unsigned cast below: with a 64-bit T, -1 would become
    // 18446744073709551615, pass the range test and be accepted.
    if (v < 0) return base::fail(field_error(key, "expected a non-negative integer"));
    if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return base::fail(field_error(key, "number out of range"));
    return static_cast<T>(v);
}

// Null means the key is absent; a key present with a JSON null gives a non-null pointer. The
// pointer refers into `object` and is valid only as long as that is.
const Json* find(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// `out` is written only on success, so after a failure it keeps its earlier value.
template <class T>
base::Status required_number(const Json& object, std::string_view key, T& out) {
    const Json* v = find(object, key);
    if (v == nullptr) return base::fail(field_error(key, "missing"));
    auto n = read_number<T>(*v, key);
    if (!n) return tl::unexpected(n.error());
    out = *n;
    return {};
}

base::Status required_text(const Json& object, std::string_view key, std::string& out) {
    const Json* v = find(object, key);
    if (v == nullptr) return base::fail(field_error(key, "missing"));
    if (!v->is_string()) return base::fail(field_error(key, "expected a string"));
    out = v->get<std::string>();
    return {};
}

base::Status optional_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
    const Json* v = find(object, key);
    // An absent key and an explicit null both leave `out` as it was, which is empty for the fresh
    // structs passed here.
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return base::fail(field_error(key, "expected a string or null"));
    out = v->get<std::string>();
    return {};
}

base::Result<NoiseModelContract> read_contract(const Json& object) {
    if (!object.is_object()) return base::fail(field_error("contract", "expected an object"));
    NoiseModelContract c;
    // Once a read fails, `s` stays false and the later reads are skipped, so the error names the
    // first bad key in this order, not in the order of the text.
    base::Status s = required_number(object, "version", c.version);
    if (s) s = required_number(object, "fft_size", c.fft_size);
    if (s) s = required_number(object, "num_erb_bins", c.num_erb_bins);
    if (s) s = required_number(object, "num_df_bins", c.num_df_bins);
    if (s) s = required_number(object, "conv_lookahead", c.conv_lookahead);
    if (s) s = required_number(object, "df_lookahead", c.df_lookahead);
    if (s) s = required_number(object, "df_order", c.df_order);
    if (s) s = required_number(object, "df_pathway_history_frames", c.df_pathway_history_frames);
    if (!s) return tl::unexpected(s.error());
    const Json* shape = find(object, "recurrent_state_shape");
    if (shape == nullptr) return base::fail(field_error("recurrent_state_shape", "missing"));
    // The exact size is checked before the loop indexes the array: [3, 8] and [3, 8, 64, 1] are
    // both refused.
    if (!shape->is_array() || shape->size() != 3) {
        return base::fail(field_error("recurrent_state_shape", "expected an array of 3 numbers"));
    }
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = read_number<std::uint64_t>((*shape)[i], "recurrent_state_shape");
        if (!n) return tl::unexpected(n.error());
        c.recurrent_state_shape[i] = *n;
    }
    return c;
}

base::Result<NoiseModelEntry> read_entry(const Json& object) {
    if (!object.is_object()) return base::fail(field_error("models", "expected objects"));
    NoiseModelEntry e;
    base::Status s = required_text(object, "name", e.name);
    if (s) s = required_text(object, "path", e.path);
    if (s) s = required_number(object, "sample_rate", e.sample_rate);
    if (s) s = required_number(object, "frame_size", e.frame_size);
    // Left out, callback_hops keeps its default of 2. If the key is there it must hold a valid
    // number; null is an error here, unlike in the optional texts.
    if (s && find(object, "callback_hops") != nullptr) s = required_number(object, "callback_hops", e.callback_hops);
    if (s) s = optional_text(object, "description", e.description);
    if (s) s = optional_text(object, "vad_path", e.vad_path);
    if (!s) return tl::unexpected(s.error());
    const Json* contract = find(object, "contract");
    if (contract == nullptr) return base::fail(field_error("contract", "missing"));
    auto c = read_contract(*contract);
    if (!c) return tl::unexpected(c.error());
    e.contract = *c;
    return e;
}

base::Result<NoiseModelManifest> read_manifest(std::string_view text) {
    auto json = base::parse_json_unique_keys(text);
    if (!json) return tl::unexpected(json.error());
    if (!json->is_object()) return base::fail("expected an object");
    NoiseModelManifest m;
    const Json* models = find(*json, "models");
    if (models == nullptr) return base::fail(field_error("models", "missing"));
    if (!models->is_array()) return base::fail(field_error("models", "expected an array"));
    // One malformed entry fails the whole manifest, even when another model would have been
    // requested.
    for (const Json& item : *models) {
        auto entry = read_entry(item);
        if (!entry) return tl::unexpected(entry.error());
        m.models.push_back(std::move(*entry));
    }
    // Only the type is checked here; whether the name belongs to a listed model is found out in
    // select_model, and only if no model was requested.
    if (auto s = optional_text(*json, "default_model", m.default_model); !s) return tl::unexpected(s.error());
    return m;
}

std::string shape_text(const std::array<std::uint64_t, 3>& s) { return fmt::format("[{}, {}, {}]", s[0], s[1], s[2]); }

}  // namespace

base::Result<NoiseModelManifest> parse_manifest(std::string_view text) {
    auto manifest = read_manifest(text);
    if (!manifest) return base::fail(base::Error("Failed to parse embedded model manifest JSON", manifest.error()));
    return manifest;
}

// The result points into manifest.models, so the manifest must outlive it and its vector must not
// change meanwhile.
base::Result<const NoiseModelEntry*> select_model(const NoiseModelManifest& manifest,
                                                  const std::optional<std::string>& requested) {
    // Names are compared exactly, and of two entries with the same name the first wins.
    auto named = [&](const std::string& name) -> const NoiseModelEntry* {
        for (const NoiseModelEntry& e : manifest.models) {
            if (e.name == name) return &e;
        }
        return nullptr;
    };
    // A requested name that is not listed is an error and does not fall back to the default. In
    // the same way, a default that is not listed does not fall back to the first entry.
    if (requested) {
        if (const NoiseModelEntry* e = named(*requested)) return e;
        return base::fail(fmt::format("Model '{}' not found in manifest", *requested));
    }
    if (manifest.default_model) {
        if (const NoiseModelEntry* e = named(*manifest.default_model)) return e;
        return base::fail(fmt::format("Default model '{}' not found in manifest", *manifest.default_model));
    }
    if (manifest.models.empty()) return base::fail("No models found in manifest");
    return &manifest.models.front();
}

// Returns at the first mismatch, so an entry with both a wrong sample rate and a wrong frame size
// reports only the sample rate.
base::Status check_contract(const NoiseModelEntry& e) {
    const NoiseModelContract& want = kSupportedContract;
    if (e.sample_rate != 48000) {
        return base::fail(fmt::format("model sample_rate={} is unsupported; expected {}", e.sample_rate, 48000));
    }
    if (e.frame_size != 480) {
        return base::fail(fmt::format("model frame_size={} is unsupported; expected {}", e.frame_size, 480));
    }
    if (e.callback_hops != 2) {
        return base::fail(fmt::format("model callback_hops={} is unsupported; expected {}", e.callback_hops, 2));
    }
    // The comparison covers the whole record, version included: a contract with version 3 and
    // otherwise equal sizes is refused. The message lists what the entry claims, not what was
    // expected.
    if (e.contract != want) {
        const NoiseModelContract& c = e.contract;
        return base::fail(fmt::format(
            "unsupported model contract: version={}, fft_size={}, erb_bins={}, df_bins={}, conv_lookahead={}, "
            "df_lookahead={}, df_order={}, df_pathway_history={}, recurrent_state={}",
            c.version, c.fft_size, c.num_erb_bins, c.num_df_bins, c.conv_lookahead, c.df_lookahead, c.df_order,
            c.df_pathway_history_frames, shape_text(c.recurrent_state_shape)));
    }
    return {};
}

}  // namespace ostrelle::audio::noise
