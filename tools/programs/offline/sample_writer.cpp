// The sample formats: a 44-byte WAV header before the samples, the samples
// alone, or FLAC through libFLAC. Samples are signed 16-bit, left then right,
// 44100 frames per second, as the player hands them to its device.
#include <FLAC/stream_encoder.h>

#include <cerrno>
#include <cstring>

#include "render/render.h"
#include "offline.h"

namespace {

const uint64_t unknown_length = UINT64_MAX;
const uint32_t wav_header_bytes = 44;
const uint32_t frame_bytes = 4;

bool extension_is(const char* extension, const char* name) {
    for (; *extension && *name; extension++, name++) {
        char c = *extension;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *name) return false;
    }
    return *extension == 0 && *name == 0;
}

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The header of a PCM WAV file of data_bytes bytes, 16-bit stereo.
void wav_header(uint8_t* h, uint32_t data_bytes) {
    memcpy(h, "RIFF", 4);
    put_u32(h + 4, 36 + data_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);  // PCM
    put_u16(h + 22, 2);
    put_u32(h + 24, static_cast<uint32_t>(mix_rate));
    put_u32(h + 28, static_cast<uint32_t>(mix_rate) * frame_bytes);
    put_u16(h + 32, frame_bytes);
    put_u16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
}

bool little_endian() {
    const uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    return first == 1;
}

FLAC__StreamEncoder* encoder_of(SampleWriter* writer) { return static_cast<FLAC__StreamEncoder*>(writer->flac); }

// libFLAC hands its bytes to these; every byte goes through the output file,
// so a failed write is seen wherever it happens, even in the last frame that
// the encoder writes when it finishes.
FLAC__StreamEncoderWriteStatus flac_write(const FLAC__StreamEncoder*, const FLAC__byte bytes[], size_t count,
                                          uint32_t, uint32_t, void* writer) {
    OutputFile* output = &static_cast<SampleWriter*>(writer)->output;
    return output_write(output, bytes, count) ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                              : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

// At the end the encoder goes back to complete the stream's length and
// checksum. A FIFO or a device cannot go back: the stream then says that its
// length is unknown, which every decoder accepts.
FLAC__StreamEncoderSeekStatus flac_seek(const FLAC__StreamEncoder*, FLAC__uint64 position, void* writer) {
    OutputFile* output = &static_cast<SampleWriter*>(writer)->output;
    if (!output->seekable) return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
    return output_seek(output, position) ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
                                         : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
}

FLAC__StreamEncoderTellStatus flac_tell(const FLAC__StreamEncoder*, FLAC__uint64* position, void* writer) {
    OutputFile* output = &static_cast<SampleWriter*>(writer)->output;
    if (!output->seekable) return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
    *position = output->position;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

bool start_flac(SampleWriter* writer, uint64_t known_frames) {
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    if (!encoder) {
        writer->output.error = ENOMEM;
        return false;
    }
    writer->flac = encoder;
    FLAC__stream_encoder_set_channels(encoder, 2);
    FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
    FLAC__stream_encoder_set_sample_rate(encoder, static_cast<uint32_t>(mix_rate));
    FLAC__stream_encoder_set_compression_level(encoder, 5);
    if (known_frames != unknown_length) FLAC__stream_encoder_set_total_samples_estimate(encoder, known_frames);
    const FLAC__StreamEncoderInitStatus status =
        FLAC__stream_encoder_init_stream(encoder, flac_write, flac_seek, flac_tell, nullptr, writer);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        if (!writer->output.error) writer->output.refusal = "the FLAC encoder did not start";
        return false;
    }
    return true;
}

void release_flac(SampleWriter* writer) {
    if (!writer->flac) return;
    FLAC__stream_encoder_delete(encoder_of(writer));
    writer->flac = nullptr;
}

}  // namespace

bool sample_format_for_path(const char* path, SampleFormat* format) {
    if (strcmp(path, "-") == 0) {
        *format = SAMPLE_FORMAT_RAW;
        return true;
    }
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    // A leading dot starts a hidden name, not an extension.
    const char* dot = strrchr(name, '.');
    if (!dot || dot == name) {
        *format = SAMPLE_FORMAT_WAV;
        return true;
    }
    const char* extension = dot + 1;
    if (extension_is(extension, "wav")) {
        *format = SAMPLE_FORMAT_WAV;
    } else if (extension_is(extension, "raw")) {
        *format = SAMPLE_FORMAT_RAW;
    } else if (extension_is(extension, "flac")) {
        *format = SAMPLE_FORMAT_FLAC;
    } else {
        return false;
    }
    return true;
}

const char* sample_format_name(SampleFormat format) {
    switch (format) {
        case SAMPLE_FORMAT_WAV: return "WAV";
        case SAMPLE_FORMAT_RAW: return "raw";
        case SAMPLE_FORMAT_FLAC: return "FLAC";
    }
    return "?";
}

uint64_t sample_format_frame_limit(SampleFormat format) {
    switch (format) {
        // The RIFF size field (36 + data bytes) is 32 bits.
        case SAMPLE_FORMAT_WAV: return (UINT32_MAX - 36) / frame_bytes;
        // The stream's sample count is 36 bits.
        case SAMPLE_FORMAT_FLAC: return (uint64_t(1) << 36) - 1;
        case SAMPLE_FORMAT_RAW: return UINT64_MAX / frame_bytes;
    }
    return 0;
}

bool sample_writer_open(SampleWriter* writer, const char* path, SampleFormat format, const struct stat* input) {
    writer->format = format;
    writer->frames = 0;
    writer->declared_frames = unknown_length;
    writer->flac = nullptr;
    return output_open(&writer->output, path, input);
}

bool sample_writer_start(SampleWriter* writer, uint64_t known_frames) {
    if (known_frames != unknown_length && known_frames > sample_format_frame_limit(writer->format)) {
        writer->output.refusal = "too long for the format";
        return false;
    }
    if (known_frames == unknown_length && writer->format == SAMPLE_FORMAT_WAV && !writer->output.seekable) {
        writer->output.refusal = "a WAV header there must state the length first";
        return false;
    }
    writer->declared_frames = known_frames;
    // Samples alone or behind a header have a length known up front.
    if (known_frames != unknown_length && writer->format != SAMPLE_FORMAT_FLAC)
        output_reserve(&writer->output,
                       known_frames * frame_bytes + (writer->format == SAMPLE_FORMAT_WAV ? wav_header_bytes : 0));
    if (writer->format == SAMPLE_FORMAT_FLAC) return start_flac(writer, known_frames);
    if (writer->format == SAMPLE_FORMAT_WAV) {
        // Without a known length the sizes are 0 until the end rewrites them.
        uint8_t header[wav_header_bytes];
        wav_header(header, known_frames == unknown_length ? 0 : static_cast<uint32_t>(known_frames * frame_bytes));
        return output_write(&writer->output, header, sizeof header);
    }
    return true;
}

// Counts frame_count more frames, refused when the format cannot hold them.
static bool count_frames(SampleWriter* writer, uint32_t frame_count) {
    if (frame_count > sample_format_frame_limit(writer->format) - writer->frames) {
        writer->output.refusal = "too long for the format";
        return false;
    }
    writer->frames += frame_count;
    return true;
}

bool sample_writer_write(SampleWriter* writer, const int16_t* samples, uint32_t frame_count) {
    if (!count_frames(writer, frame_count)) return false;
    if (writer->format == SAMPLE_FORMAT_FLAC) {
        const uint32_t chunk = sizeof writer->widened / sizeof writer->widened[0] / 2;
        while (frame_count) {
            const uint32_t n = frame_count < chunk ? frame_count : chunk;
            for (uint32_t i = 0; i < 2 * n; i++) writer->widened[i] = samples[i];
            if (!FLAC__stream_encoder_process_interleaved(encoder_of(writer), writer->widened, n)) {
                if (!writer->output.error) writer->output.refusal = "the FLAC encoder failed";
                return false;
            }
            samples += 2 * n;
            frame_count -= n;
        }
        return true;
    }
    const size_t count = static_cast<size_t>(frame_count) * 2;
    if (little_endian()) return output_write(&writer->output, samples, count * 2);
    uint8_t bytes[512];
    for (size_t i = 0; i < count;) {
        size_t n = 0;
        for (; n < sizeof bytes && i < count; n += 2, i++) put_u16(bytes + n, static_cast<uint16_t>(samples[i]));
        if (!output_write(&writer->output, bytes, n)) return false;
    }
    return true;
}

int16_t* sample_writer_room(SampleWriter* writer, uint32_t frame_count) {
    if (writer->format == SAMPLE_FORMAT_FLAC || !little_endian()) return nullptr;
    uint8_t* room = output_room(&writer->output, static_cast<size_t>(frame_count) * frame_bytes);
    // Samples are 16-bit: the room must start on an even byte (it always
    // does after a header of 44 bytes and whole frames).
    if (!room || reinterpret_cast<uintptr_t>(room) % alignof(int16_t) != 0) return nullptr;
    return reinterpret_cast<int16_t*>(room);
}

bool sample_writer_add(SampleWriter* writer, uint32_t frame_count) {
    if (!count_frames(writer, frame_count)) return false;
    return output_add(&writer->output, static_cast<size_t>(frame_count) * frame_bytes);
}

bool sample_writer_finish(SampleWriter* writer) {
    OutputFile* output = &writer->output;
    bool ok = !output->error && !output->refusal;
    if (ok && writer->declared_frames != unknown_length && writer->frames != writer->declared_frames) {
        output->refusal = "the render did not give the length its header states";
        ok = false;
    }
    if (writer->format == SAMPLE_FORMAT_FLAC && writer->flac) {
        // The last frame and the stream's length are written here.
        const bool finished = FLAC__stream_encoder_finish(encoder_of(writer));
        if (ok && !finished && !output->error) output->refusal = "the FLAC encoder failed";
        ok = ok && finished && !output->error;
        release_flac(writer);
    } else if (ok && writer->format == SAMPLE_FORMAT_WAV && writer->declared_frames == unknown_length) {
        uint8_t header[wav_header_bytes];
        wav_header(header, static_cast<uint32_t>(writer->frames * frame_bytes));
        ok = output_seek(output, 0) && output_write(output, header, sizeof header);
    }
    if (!ok) {
        sample_writer_abandon(writer);
        return false;
    }
    return output_commit(output);
}

void sample_writer_abandon(SampleWriter* writer) {
    if (writer->flac) {
        // Finishing would write to the output; deleting alone writes nothing.
        release_flac(writer);
    }
    output_abandon(&writer->output);
}
