// Writes small modules built with the XM writer into a folder, as seeds for the
// fuzzer: one of each kind of structure the loader reads (packed and empty
// patterns, 8- and 16-bit samples with each loop type, envelopes with sustain
// and loop, several samples per instrument) and a few songs that drive the
// effects, so that mutations start from inputs that already reach deep code.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/lib/xm_writer.h"

namespace {

XmSample ramp_sample(size_t frames, bool sixteen_bit, uint8_t loop_type) {
    XmSample sample;
    sample.sixteen_bit = sixteen_bit;
    for (size_t k = 0; k < frames; k++)
        sample.frames.push_back(static_cast<int16_t>((static_cast<int32_t>(k * 2731) % 65536) - 32768));
    sample.loop_type = loop_type;
    if (loop_type != XM_FILE_SAMPLE_NO_LOOP) {
        sample.loop_start = static_cast<uint32_t>(frames / 4);
        sample.loop_length = static_cast<uint32_t>(frames / 2);
    }
    return sample;
}

XmEnvelope envelope(bool sustain, bool loop) {
    XmEnvelope env;
    env.points = {{0, 64}, {8, 32}, {16, 48}, {40, 0}};
    env.flags = static_cast<uint8_t>(1 | (sustain ? 2 : 0) | (loop ? 4 : 0));
    env.sustain_point = 1;
    env.loop_start = 1;
    env.loop_end = 2;
    return env;
}

// A pattern whose rows walk through the effect set, one effect per row and
// channel, with notes and instruments mixed in.
XmPattern effect_pattern(int32_t channels, uint8_t first_effect) {
    XmPattern pattern = xm_pattern(32, channels);
    for (int32_t row = 0; row < 32; row++)
        for (int32_t ch = 0; ch < channels; ch++) {
            XmCell& cell = xm_cell(pattern, channels, row, ch);
            if ((row + ch) % 3 == 0) {
                cell.note = static_cast<uint8_t>(25 + (row * 7 + ch * 5) % 60);
                cell.instrument = static_cast<uint8_t>(1 + (row + ch) % 2);
            }
            if (row % 8 == 7) cell.note = XM_FILE_NOTE_KEY_OFF;
            cell.effect = static_cast<uint8_t>((first_effect + row + ch) % 36);
            cell.param = static_cast<uint8_t>(row * 37 + ch * 11);
            cell.volume = static_cast<uint8_t>(row % 2 ? 0x10 + row : 0x60 + (row & 0x3F));
        }
    return pattern;
}

void put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (int32_t k = 0; k < 4; k++) bytes[offset + k] = static_cast<uint8_t>(value >> (8 * k));
}

bool write_bytes(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = folder + "/" + name + ".xm";
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && ok;
}

bool write(const std::string& folder, const std::string& name, const XmModule& module) {
    return write_bytes(folder, name, xm_write(module));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    std::string folder = argv[1];
    bool ok = true;

    XmModule empty;
    empty.patterns.push_back(xm_pattern(64, 4));
    ok &= write(folder, "empty", empty);

    for (int kind = 0; kind < 6; kind++) {
        XmModule module;
        module.channels = 4;
        module.flags = kind % 2 ? 0 : 1;
        module.orders = {0, 1, 0};
        module.restart_position = 1;
        module.patterns.push_back(effect_pattern(4, static_cast<uint8_t>(kind * 6)));
        module.patterns.push_back(effect_pattern(4, static_cast<uint8_t>(kind * 6 + 17)));
        XmInstrument first = xm_instrument(ramp_sample(300, kind >= 3, static_cast<uint8_t>(kind % 3)));
        first.volume_envelope = envelope(true, kind % 2 == 0);
        first.panning_envelope = envelope(kind % 2 == 1, true);
        first.fadeout = 800;
        first.vibrato_type = static_cast<uint8_t>(kind % 4);
        first.vibrato_sweep = 4;
        first.vibrato_depth = 8;
        first.vibrato_rate = 20;
        XmInstrument second;
        second.samples.push_back(ramp_sample(64, false, XM_FILE_SAMPLE_PING_PONG_LOOP));
        second.samples.push_back(ramp_sample(128, true, XM_FILE_SAMPLE_FORWARD_LOOP));
        for (int n = 0; n < 96; n++) second.sample_map[n] = static_cast<uint8_t>(n % 2);
        module.instruments = {first, second};
        ok &= write(folder, "effects" + std::to_string(kind), module);
    }

    XmModule wide;
    wide.channels = 32;
    wide.patterns.push_back(effect_pattern(32, 3));
    wide.instruments.push_back(xm_instrument(ramp_sample(1000, true, XM_FILE_SAMPLE_FORWARD_LOOP)));
    wide.instruments.push_back(xm_instrument(ramp_sample(10, false, XM_FILE_SAMPLE_PING_PONG_LOOP)));
    ok &= write(folder, "wide", wide);

    XmModule empty_pattern;
    empty_pattern.orders = {0, 1, 2};
    empty_pattern.patterns.push_back(xm_pattern(1, 4));
    XmPattern no_rows = xm_pattern(0, 4);
    empty_pattern.patterns.push_back(no_rows);
    empty_pattern.instruments.push_back(XmInstrument());
    ok &= write(folder, "short_patterns", empty_pattern);

    // Loops of 1 to 3 frames played far above their base pitch, so that a
    // step spans the whole loop, with portamento driving the pitch further.
    XmModule tiny_loops;
    tiny_loops.channels = 6;
    XmPattern fast = xm_pattern(16, 6);
    for (int32_t ch = 0; ch < 6; ch++) {
        xm_cell(fast, 6, 0, ch) = {static_cast<uint8_t>(80 + 3 * ch), static_cast<uint8_t>(1 + ch), 0, 0, 0};
        for (int32_t row = 1; row < 16; row++) xm_cell(fast, 6, row, ch) = {0, 0, 0, 1, 0xFF};
    }
    tiny_loops.patterns.push_back(fast);
    for (int32_t k = 0; k < 6; k++) {
        XmSample sample =
            ramp_sample(8, k % 2 == 1, k < 3 ? XM_FILE_SAMPLE_PING_PONG_LOOP : XM_FILE_SAMPLE_FORWARD_LOOP);
        sample.loop_start = static_cast<uint32_t>(k % 3);
        sample.loop_length = static_cast<uint32_t>(1 + k % 3);
        sample.relative_note = 24;
        tiny_loops.instruments.push_back(xm_instrument(sample));
    }
    ok &= write(folder, "tiny_loops", tiny_loops);

    // Envelopes of 12 points with sustain and loop, key-offs and envelope
    // jumps (Lxx) at many positions, and a fast fadeout.
    XmModule envelopes;
    envelopes.channels = 4;
    XmPattern jumps = xm_pattern(32, 4);
    for (int32_t row = 0; row < 32; row++)
        for (int32_t ch = 0; ch < 4; ch++) {
            XmCell& cell = xm_cell(jumps, 4, row, ch);
            if (row % 8 == 0) cell = {static_cast<uint8_t>(40 + ch), 1, 0, 0, 0};
            if (row % 8 == 5) cell.note = XM_FILE_NOTE_KEY_OFF;
            if (row % 4 == 2) {
                cell.effect = 21;
                cell.param = static_cast<uint8_t>(row * 13 + ch * 29);
            }
        }
    envelopes.patterns.push_back(jumps);
    XmInstrument shaped = xm_instrument(ramp_sample(2000, true, XM_FILE_SAMPLE_PING_PONG_LOOP));
    shaped.volume_envelope.points.clear();
    shaped.panning_envelope.points.clear();
    for (uint16_t k = 0; k < 12; k++) {
        shaped.volume_envelope.points.push_back({static_cast<uint16_t>(k * 7), static_cast<uint16_t>((k * 23) % 65)});
        shaped.panning_envelope.points.push_back({static_cast<uint16_t>(k * 5), static_cast<uint16_t>((k * 41) % 65)});
    }
    shaped.volume_envelope.flags = 7;
    shaped.volume_envelope.sustain_point = 4;
    shaped.volume_envelope.loop_start = 2;
    shaped.volume_envelope.loop_end = 9;
    shaped.panning_envelope.flags = 7;
    shaped.panning_envelope.sustain_point = 11;
    shaped.panning_envelope.loop_start = 0;
    shaped.panning_envelope.loop_end = 11;
    shaped.fadeout = 4000;
    envelopes.instruments.push_back(shaped);
    ok &= write(folder, "envelopes", envelopes);

    // Instruments whose header size points back at the sample header before
    // them, so that each one reads the same sample bytes again: the loader
    // holds all samples together to the file's size, a limit no well-formed
    // song comes near.
    XmModule overlapping;
    overlapping.channels = 2;
    overlapping.patterns.push_back(effect_pattern(2, 0));
    overlapping.instrument_count_override = 24;
    std::vector<uint8_t> bytes = xm_write(overlapping);
    const size_t first = bytes.size();
    const uint32_t length = 3000;
    const size_t sample_header = first + 29;
    const size_t instrument = sample_header + XM_FILE_SAMPLE_HEADER_SIZE + length;
    bytes.resize(instrument + XM_FILE_INSTRUMENT_HEADER_SIZE, 0);
    put_u32(bytes, first, static_cast<uint32_t>(instrument - first));  // no samples, header up to the next
    put_u32(bytes, sample_header, length);
    for (size_t k = 0; k < length; k++) bytes[sample_header + XM_FILE_SAMPLE_HEADER_SIZE + k] = static_cast<uint8_t>(k);
    put_u32(bytes, instrument, static_cast<uint32_t>(sample_header - instrument));
    bytes[instrument + 27] = 1;  // one sample
    ok &= write_bytes(folder, "overlapping-instruments", bytes);

    return ok ? 0 : 1;
}
