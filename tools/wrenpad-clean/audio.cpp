/*
 * Converts between audio files and the raw 16 kHz mono 16-bit little-endian PCM the cleaner works
 * on. is_raw_pcm decides from the name, and then from whether libsndfile recognises the contents,
 * whether a file needs decoding. decode_to_raw reads blocks of frames with libsndfile, averages
 * the channels into mono, passes each block through a soxr resampler to 16 kHz and writes what
 * comes out; a final call drains the resampler. raw_to_wav reads the raw samples back and writes
 * them through libsndfile as a 16-bit WAV. Errors come back as text in an optional that is empty
 * on success.
 */
#include "audio.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

namespace wrenpad_clean {
namespace {

// Output rate of every conversion: decode_to_raw resamples to it and raw_to_wav writes it into the
// header.
constexpr double kRate = 16000.0;
// Frames handled per pass; every buffer is sized from it.
constexpr sf_count_t kBlockFrames = 4096;

// These owners close libsndfile handles, soxr resamplers and C files on every return path, early
// error returns included.
struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

struct SoxrDeleter {
  void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The extensions of the formats people hand us most, and of every major format this
// libsndfile lists (its list also names "raw", which never gets here: .raw is checked first).
const std::set<std::string>& audio_extensions() {
  // Built once, on first use: the fixed names plus every major format libsndfile reports. A format
  // whose query fails or that has no extension is skipped, and the set drops duplicates.
  static const std::set<std::string> extensions = [] {
    std::set<std::string> names = {"wav", "flac", "ogg", "oga", "opus", "aiff", "au", "mp3"};
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
      SF_FORMAT_INFO format{};
      format.format = i;
      if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &format, sizeof format) == 0 &&
          format.extension != nullptr) {
        names.emplace(format.extension);
      }
    }
    return names;
  }();
  return extensions;
}

// Tests each known extension against the end of the path without regard to case.
bool has_audio_extension(const std::string& path) {
  return std::any_of(audio_extensions().begin(), audio_extensions().end(),
                     [&](const std::string& extension) { return has_extension(path, extension); });
}

// Opens a file whose contents libsndfile recognises as audio, or returns libsndfile's reason.
// libsndfile also opens some files it does not recognise, as headerless data in an encoding
// guessed from the name (.au as 8 kHz mu-law, for one): those are refused as unrecognised.
std::optional<std::string> open_audio(const std::string& path, Sndfile& file, SF_INFO& info) {
  // On failure sf_open leaves its error in the global state, hence sf_strerror(nullptr).
  file.reset(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return std::string(sf_strerror(nullptr));
  // The raw format means libsndfile guessed rather than recognised the file, so it is closed and
  // reported as unrecognised.
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW) {
    file.reset();
    return std::string(sf_error_number(SF_ERR_UNRECOGNISED_FORMAT));
  }
  return std::nullopt;
}

// True only when open_audio succeeds; the file closes when file goes out of scope.
bool recognised_by_libsndfile(const std::string& path) {
  Sndfile file;
  SF_INFO info{};
  return !open_audio(path, file, info);
}

// Scales to 16-bit and rounds; values out of range clamp, e.g. 1.0 gives 32768, clamped to 32767,
// while -1.0 gives -32768.
int16_t to_sample(float value) {
  const float scaled = std::nearbyint(value * 32768.0f);
  return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Writes 16-bit little-endian whatever the host byte order; a count of zero writes nothing and
// succeeds.
std::optional<std::string> write_samples(std::FILE* out, const float* samples, size_t count) {
  if (count == 0) return std::nullopt;
  std::vector<unsigned char> bytes(count * 2);
  for (size_t i = 0; i < count; ++i) {
    const auto value = static_cast<uint16_t>(to_sample(samples[i]));
    bytes[2 * i] = static_cast<unsigned char>(value & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    return std::string("cannot write the converted recording");
  }
  return std::nullopt;
}

// Averages each frame's channels into one sample; e.g. a stereo frame of 0.5 and -0.1 gives 0.2.
// Only the first frames frames are read, since the last block can be short.
void mix_down(const std::vector<float>& interleaved, sf_count_t frames, int channels,
              std::vector<float>& mono) {
  mono.assign(static_cast<size_t>(frames), 0.0f);
  for (sf_count_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) sum += interleaved[static_cast<size_t>(f * channels + c)];
    mono[static_cast<size_t>(f)] = sum / static_cast<float>(channels);
  }
}

// Feeds a block through the resampler and writes what it gives back. A null block
// drains what the resampler still holds at the end of the input.
std::optional<std::string> resample_block(soxr_t resampler, const float* block, size_t frames,
                                          std::vector<float>& resampled, std::FILE* out) {
  size_t offset = 0;
  // Loops because soxr may take only part of the input, or fill the output buffer, in one call;
  // offset counts the frames already consumed.
  while (true) {
    size_t consumed = 0;
    size_t produced = 0;
    if (soxr_error_t error =
            soxr_process(resampler, block ? block + offset : nullptr, frames - offset, &consumed,
                         resampled.data(), resampled.size(), &produced)) {
      return std::string(error);
    }
    offset += consumed;
    if (auto error = write_samples(out, resampled.data(), produced)) return error;
    // With input, done once every frame is consumed; when draining, done once a call produces
    // nothing more.
    const bool done = block ? offset == frames : produced == 0;
    if (done) return std::nullopt;
  }
}

}  // namespace

// The path must be longer than the extension and have a dot right before it; only the path's
// characters are lowered, so extension must be lower case.
bool has_extension(const std::string& path, const std::string& extension) {
  if (path.size() <= extension.size()) return false;
  const auto tail = path.end() - static_cast<std::ptrdiff_t>(extension.size());
  return tail[-1] == '.' &&
         std::equal(extension.begin(), extension.end(), tail, [](char wanted, char found) {
           return wanted == std::tolower(static_cast<unsigned char>(found));
         });
}

// A .raw or .pcm name wins. Otherwise a file is raw only when its name lacks an audio extension
// and libsndfile cannot open it, so a broken .wav is decoded and reported.
bool is_raw_pcm(const std::string& path) {
  if (has_extension(path, "raw") || has_extension(path, "pcm")) return true;
  return !has_audio_extension(path) && !recognised_by_libsndfile(path);
}

std::optional<std::string> decode_to_raw(const std::string& audio_path,
                                         const std::string& raw_path) {
  Sndfile in;
  SF_INFO info{};
  if (auto error = open_audio(audio_path, in, info)) return error;
  // A zero channel count or rate would give empty buffers and an infinite ratio below.
  if (info.channels < 1 || info.samplerate < 1) return std::string("a recording without sound");
  File out(std::fopen(raw_path.c_str(), "wb"));
  if (!out) return std::string("cannot create a temporary file");

  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One channel, because mixing happens before resampling; soxr reports a failure through error.
  Resampler resampler(
      soxr_create(info.samplerate, kRate, 1, &error, &io, &quality, nullptr));
  if (!resampler) return std::string(error ? error : "the resampler cannot start");

  std::vector<float> interleaved(static_cast<size_t>(kBlockFrames * info.channels));
  std::vector<float> mono;
  const double ratio = kRate / info.samplerate;
  // Room for one block at the new rate plus slack; e.g. 48 kHz input gives 4096 / 3 = 1365, plus
  // 1024 is 2389 floats. resample_block loops if soxr has still more to give.
  std::vector<float> resampled(static_cast<size_t>(kBlockFrames * ratio) + 1024);
  while (true) {
    const sf_count_t frames = sf_readf_float(in.get(), interleaved.data(), kBlockFrames);
    if (frames <= 0) break;
    mix_down(interleaved, frames, info.channels, mono);
    if (auto failure = resample_block(resampler.get(), mono.data(), mono.size(), resampled,
                                      out.get())) {
      return failure;
    }
  }
  // sf_readf_float returns 0 both at the end and on error, so the file's error state tells which.
  if (sf_error(in.get()) != SF_ERR_NO_ERROR) return std::string(sf_strerror(in.get()));
  // Drains the samples soxr still holds; without this the end of the recording would be lost.
  if (auto failure = resample_block(resampler.get(), nullptr, 0, resampled, out.get())) {
    return failure;
  }
  // Flushing surfaces buffered write errors before the file closes.
  if (std::fflush(out.get()) != 0) return std::string("cannot write the converted recording");
  return std::nullopt;
}

std::optional<std::string> raw_to_wav(const std::string& raw_path, const std::string& wav_path) {
  File in(std::fopen(raw_path.c_str(), "rb"));
  if (!in) return std::string("cannot read the cleaned recording");
  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  Sndfile out(sf_open(wav_path.c_str(), SFM_WRITE, &info));
  if (!out) return std::string(sf_strerror(nullptr));

  std::vector<unsigned char> bytes(static_cast<size_t>(kBlockFrames) * 2);
  std::vector<short> samples(static_cast<size_t>(kBlockFrames));
  size_t count = 0;
  // fread counts whole 2-byte samples, so a trailing odd byte is ignored.
  while ((count = std::fread(bytes.data(), 2, static_cast<size_t>(kBlockFrames), in.get())) > 0) {
    for (size_t i = 0; i < count; ++i) {
      // Rebuilds each little-endian sample; e.g. bytes 00 80 give 0x8000, which is -32768 as a
      // short.
      samples[i] = static_cast<short>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    if (sf_write_short(out.get(), samples.data(), static_cast<sf_count_t>(count)) !=
        static_cast<sf_count_t>(count)) {
      return std::string(sf_strerror(out.get()));
    }
  }
  // fread returning 0 ends the loop both at end of file and on error; ferror tells them apart.
  if (std::ferror(in.get())) return std::string("cannot read the cleaned recording");
  return std::nullopt;
}

}  // namespace wrenpad_clean
