// Conversions between audio files and the raw 16 kHz mono 16-bit PCM the library cleans.
#pragma once

#include <optional>
#include <string>

namespace wrenpad_clean {

// True when the name ends in "." and the extension, compared without regard to case; the
// extension is given in lower case.
bool has_extension(const std::string& path, const std::string& extension);

// True when the file should be handed to the library as it is: a name ending in .raw or
// .pcm, or a name without an audio file's extension whose contents no audio format
// recognises (headerless PCM). A name with an audio file's extension is always decoded, so
// that a file libsndfile cannot read is reported rather than cleaned as noise.
bool is_raw_pcm(const std::string& path);

// Decodes an audio file of any rate and channel count, mixes it down to mono, resamples
// it to 16 kHz and writes it as raw PCM. Returns an error text on failure.
std::optional<std::string> decode_to_raw(const std::string& audio_path,
                                         const std::string& raw_path);

// Wraps raw PCM into a 16 kHz mono 16-bit WAV file.
std::optional<std::string> raw_to_wav(const std::string& raw_path, const std::string& wav_path);

}  // namespace wrenpad_clean
