// Modulators: the per-tick bends of pitch and volume that leave the note
// alone. Each writes the channel's period or its one-tick offsets and asks the
// voice update to pass the result on.
#include <cmath>

#include "../mixer/mixer.h"  // XM_SPEED_SHORTCUTS
#include "replayer_internal.h"

// Waveform value 0..255 at a phase of -32..31. The sine's constant is the
// decimal 0.049087375, a hair below 2*pi/128, so its peak is 255, never 256.
static int32_t computed_sine_value(int32_t position) {
    return static_cast<int32_t>(fabs(sin(2 * position * 0.049087375) * 256));
}

// Auto-vibrato sine, peak +-63, at a phase of 0..255.
static int32_t computed_auto_vibrato_sine(int32_t position) {
    const double scale = static_cast<double>(0.0245436875f);
    return static_cast<int32_t>(sin(position * scale) * 64);
}

#if defined(XM_SPEED_SHORTCUTS)
// Both sines take a phase from a small set of whole numbers, so each is
// worked out once per phase, by the same expression: a table entry is
// exactly what the call would return again. The tables are filled when the
// program starts, before any thread can play, so the tick handler only reads
// them.
namespace {
struct SineTables {
    uint8_t vibrato[256];  // by the phase as an unsigned byte: every phase an int8_t holds
    int8_t auto_vibrato[256];
};

SineTables make_sine_tables() {
    SineTables tables;
    for (int32_t i = 0; i < 256; i++) {
        tables.vibrato[i] = static_cast<uint8_t>(computed_sine_value(static_cast<int8_t>(i)));
        tables.auto_vibrato[i] = static_cast<int8_t>(computed_auto_vibrato_sine(i));
    }
    return tables;
}

const SineTables sine_tables = make_sine_tables();
}  // namespace

static int32_t sine_value(int8_t position) { return sine_tables.vibrato[static_cast<uint8_t>(position)]; }
static int32_t auto_vibrato_sine(int32_t position) {
    // Only a damaged channel holds a phase outside 0..255.
    if (position < 0 || position > 255) return computed_auto_vibrato_sine(position);
    return sine_tables.auto_vibrato[position];
}
#else
static int32_t sine_value(int8_t position) { return computed_sine_value(position); }
static int32_t auto_vibrato_sine(int32_t position) { return computed_auto_vibrato_sine(position); }
#endif

static int32_t ramp_value(int32_t position) {
    return position >= 0 ? 8 * position : -1 - 8 * position;
}

// The phase runs 0, s, 2s, ... and wraps from the upper half into -32..-1;
// a full cycle is 64 units.
static int8_t advance_position(int8_t position, uint8_t speed) {
    int32_t next = position + speed;
    if (next > 31) next -= 64;
    return static_cast<int8_t>(next);
}

void tone_portamento(Channel* channel) {
    // The same 4 units per speed unit in both frequency modes; a step that
    // would reach or pass the target stops on it. The distance to the target,
    // below 2^32, is exact as an unsigned difference, and a step short of it
    // cannot overflow.
    const uint32_t step = 4u * channel->porta_speed;
    const int32_t target = channel->porta_target;
    if (channel->period < target) {
        const uint32_t distance = static_cast<uint32_t>(target) - static_cast<uint32_t>(channel->period);
        channel->period = step >= distance ? target : channel->period + static_cast<int32_t>(step);
    } else if (channel->period > target) {
        const uint32_t distance = static_cast<uint32_t>(channel->period) - static_cast<uint32_t>(target);
        channel->period = step >= distance ? target : channel->period - static_cast<int32_t>(step);
    }
    channel->update_flags |= UPDATE_FREQUENCY;
}

void vibrato(Channel* channel) {
    int32_t position = channel->vibrato_position;
    int32_t value;
    switch (channel->wave_control & 3) {
        case 0: value = sine_value(position); break;
        case 1: value = ramp_value(position); break;
        default: value = 255; break;  // 2 and 3 are both square
    }
    // A multiple of 4: depth 15 on the peak gives 116, depth 1 below w 128 gives 0.
    int32_t amount = ((value * channel->vibrato_depth) >> 5) & ~3;
    // The first half of the cycle lowers the pitch in linear mode.
    channel->period_delta = position >= 0 ? -amount : amount;
    channel->update_flags |= UPDATE_FREQUENCY;
}

void vibrato_advance(Channel* channel) {
    channel->vibrato_position = advance_position(channel->vibrato_position, channel->vibrato_speed);
}

void tremolo(Channel* channel) {
    int32_t position = channel->tremolo_position;
    int32_t value;
    switch ((channel->wave_control >> 4) & 3) {
        case 1: value = ramp_value(position); break;
        case 2: value = 255; break;
        default: value = sine_value(position); break;  // 3 is a sine here, unlike vibrato
    }
    int32_t amount = (value * channel->tremolo_depth) >> 6;
    // The offset keeps volume + offset within 0..64; a Cxx volume above 64 is
    // brought down to 64 in the upper half.
    if (position >= 0) {
        channel->volume_delta = channel->volume + amount > 64 ? 64 - channel->volume : amount;
    } else {
        if (amount > channel->volume) amount = channel->volume;
        channel->volume_delta = -amount;
    }
    channel->tremolo_position = advance_position(channel->tremolo_position, channel->tremolo_speed);
    channel->update_flags |= UPDATE_VOLUME;
}

void tremor(Channel* channel) {
    // tremor_on audible ticks, then tremor_off silent ones; before any Txy
    // both are 0 and every tick is silent.
    if (channel->tremor_counter >= channel->tremor_on) channel->volume_delta = -channel->volume;
    channel->tremor_counter++;
    if (channel->tremor_counter >= channel->tremor_on + channel->tremor_off) channel->tremor_counter = 0;
    channel->update_flags |= UPDATE_VOLUME;
}

void arpeggio(Channel* channel, uint8_t param, const Song* song, const Sample* sample) {
    // Note, +x, +y, note, ... counted from the row tick, on through pattern
    // delay ticks. On the note's own ticks period_delta is left as it stands.
    int32_t phase = song->tick % 3;
    if (phase != 0) {
        int32_t semitones = phase == 1 ? param >> 4 : param & 0x0F;
        if (song->flags & SONG_LINEAR_FREQUENCIES) {
            channel->period_delta = 64 * semitones;
        } else {
            // Measured from the note, not from where portamento has taken the
            // period; real_note + n is a full integer, not wrapped to 8 bits.
            channel->period_delta = note_to_period(channel->real_note + semitones, sample->finetune) -
                                    note_to_period(channel->real_note, sample->finetune);
        }
    }
    channel->update_flags |= UPDATE_FREQUENCY;
}

// Auto-vibrato waveform value, -64..64, at a phase of 0..255.
static int32_t auto_vibrato_value(uint8_t type, int32_t position) {
    switch (type) {
        case 1:  // square
            return position < 128 ? 64 : -64;
        case 2:  // ramp down
            return (128 - ((position + 128) % 256)) >> 1;
        case 3:  // ramp up
            return (128 - ((384 - position) % 256)) >> 1;
        default:
            // Sine. Types above 3 (never written by a tracker) play the sine too.
            return auto_vibrato_sine(position);
    }
}

void auto_vibrato(Channel* channel, const Instrument* instrument) {
    int32_t amount = 0;
#if defined(XM_SPEED_SHORTCUTS)
    // Without depth nothing is added (the sweep scales 0 to 0), which most
    // instruments' notes ask for on every tick: the waveform and the
    // sweep's division are left out; the phases move on all the same.
    if (instrument->vibrato_depth != 0)
#endif
    {
        amount = instrument->vibrato_depth * auto_vibrato_value(instrument->vibrato_type, channel->auto_vibrato_position);
        // The sweep fades the depth in over vibrato_sweep ticks, using the
        // position before this tick's increment: a note's first tick adds
        // nothing.
        if (instrument->vibrato_sweep != 0)
            amount = (channel->auto_vibrato_sweep_position * amount) / instrument->vibrato_sweep;
    }
    // Arithmetic shift: -1 stays -1.
    channel->period_delta += amount >> 6;
    channel->auto_vibrato_sweep_position++;
    if (channel->auto_vibrato_sweep_position > instrument->vibrato_sweep)
        channel->auto_vibrato_sweep_position = instrument->vibrato_sweep;
    channel->auto_vibrato_position += instrument->vibrato_rate;
    if (channel->auto_vibrato_position > 255) channel->auto_vibrato_position -= 256;
    channel->update_flags |= UPDATE_FREQUENCY;
}
