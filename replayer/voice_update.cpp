// The hand-over of a channel's tick to its mixer voice: note starts (on the
// partner voice when the old note still sounds, so it can fade instead of
// click), the volume chain, panning with its envelope, and the resampling step.
#include <cstdlib>
#include <cstring>

#include "../mixer/mixer.h"
#include "power_cache.h"
#include "replayer_internal.h"

#if defined(XM_SPEED_SHORTCUTS)
// The resampling step each channel's last frequency update worked out, and
// what it was worked out from (STEP_MODE_NONE: nothing yet, as after the
// reset). A channel's entry is that of its voice pair: channel i drives
// voice i or its partner i + 32. The step is a function of what it was
// worked out from alone, so an entry only ever hands out the step it would
// work out again.
enum : uint8_t { STEP_MODE_NONE, STEP_MODE_AMIGA, STEP_MODE_LINEAR };
struct StepCache {
    int32_t period;
    int32_t period_delta;
    uint32_t whole;
    uint32_t fraction;
    uint8_t mode;
};
static StepCache step_cache[channel_table_size];

void step_cache_reset() {
    memset(step_cache, 0, sizeof(step_cache));
}
#endif

// Target gains in 1/255 of full gain: the voice's mix volume split by its
// current panning. A call of its own: the 32-bit code, which calls it from
// two steps of the update, is smaller so.
__attribute__((noinline)) static void set_target_gains(Voice* voice) {
    voice->target_left = voice->mix_volume * (255 - voice->panning) / 255;
    voice->target_right = voice->mix_volume * voice->panning / 255;
}

static Voice* start_note(Channel* channel, Sample* sample) {
    Voice* voice = channel->voice;
    if (voice->sample) {
        // The old note goes on in its voice at zero target gain, so the mixer
        // ramps it out; the new one starts on a full copy in the partner.
        voice = voice_switch_to_partner(voice);
        channel->voice = voice;
    }
    voice->sample = sample;
    // An offset at or past the playable end starts the sample at frame 0.
    if (voice->start_offset >= sample->loop_start + sample->loop_length) voice->start_offset = 0;
    voice->position = voice->start_offset;
    voice->position_fraction = 0;
    voice->direction = 1;
    voice->start_offset = 0;
    // From zero applied gain and no ramp, the mixer ramps the note in.
    voice->current_left = 0;
    voice->current_right = 0;
    voice->ramp_remaining = 0;
    return voice;
}

// Channel volume x envelope x fadeout x global volume, scaled so that full
// scale (64, 64, 65536, 64) gives 127 (127.5 truncated). The product stays
// below 2^45 (a Cxx volume of 255 with its tremolo, an envelope value of at
// most 64), so double precision holds every step of it exactly, as 64-bit
// integers would, and the conversion truncates toward zero as their division
// did; the 32-bit build has no 64-bit multiply instruction.
static int32_t mix_volume(const Channel* channel, const Song* song) {
    double product = static_cast<double>(channel->volume) + channel->volume_delta;
    product *= channel->volume_envelope.value;
    product *= channel->fadeout_volume;
    product *= song->global_volume;
    product *= 255;
    return static_cast<int32_t>(product * (1.0 / 34359738368.0));
}

// Channel panning moved by the envelope in whole multiples of (E - 32): the
// room toward the nearer edge is divided by 32 before it multiplies, so
// panning 100 with envelope 40 gives 124. Slides may have left the channel
// panning outside 0..255; the result is clamped. There the room is negative
// and at most the distance past the edge over 32, so with the envelope's
// 0..64 the result lies beyond the same edge: such a panning gives that edge
// at once, and the rest is small numbers in 32 bits.
static int32_t voice_panning(const Channel* channel) {
    const int32_t panning = channel->panning;
    if (panning < 0) return 0;
    if (panning > 255) return 255;
    const int32_t room = (128 - abs(panning - 128)) / 32;
    const int32_t result = panning + room * (channel->panning_envelope.value - 32);
    if (result < 0) return 0;
    if (result > 255) return 255;
    return result;
}

// Sample frequency in Hz for this tick, at least 100. A call of its own: the
// update's 32-bit code is smaller so.
__attribute__((noinline)) static uint32_t voice_frequency(const Channel* channel, const Song* song) {
    int32_t frequency;
    if (song->flags & SONG_LINEAR_FREQUENCIES) {
        // A positive delta raises the pitch: 64 units a semitone, 768 an
        // octave (the factor is remembered by its integer exponent).
        double hertz = 8363 * linear_period_power(channel->period, channel->period_delta);
        // A period driven far below zero gives a frequency beyond 32 bits;
        // it counts as below the floor. It is never negative, so below 2^31 it
        // converts to a 32-bit integer, and nothing is converted out of range.
        frequency = hertz < 2147483648.0 ? static_cast<int32_t>(hertz) : 0;
    } else {
        // A positive delta lowers the pitch; the sum is never 0 here. A sum
        // beyond 32 bits exceeds the dividend, so the truncated quotient is
        // 0; any other goes through a 32-bit division.
        int32_t period;
        frequency = __builtin_add_overflow(channel->period, channel->period_delta, &period) ? 0 : 14317056 / period;
    }
    return frequency < 100 ? 100 : static_cast<uint32_t>(frequency);
}

// remainder / rate as a 32-bit binary fraction, rounded down: long division
// in two digits of 16 bits, each an exact 32-bit division because the rate
// (and so every remainder) is below 2^16. The same bits as the 64-bit
// quotient (remainder << 32) / rate, without a 64-bit division.
static uint32_t fraction_of(uint32_t remainder, uint32_t rate) {
    static_assert(mix_rate < 65536, "two 16-bit digits need a rate below 2^16");
    const uint32_t high = (remainder << 16) / rate;
    const uint32_t rest = (remainder << 16) % rate;
    return high << 16 | (rest << 16) / rate;
}

void voice_update(Channel* channel, Sample* sample, const Song* song) {
    if (!channel->voice) return;

    // 1. A zero period has no frequency: the voice keeps its step this tick.
    // (A sum beyond 32 bits is not 0.)
    int32_t period;
    if (!__builtin_add_overflow(channel->period, channel->period_delta, &period) && period == 0)
        channel->update_flags &= static_cast<uint8_t>(~UPDATE_FREQUENCY);
    uint8_t flags = channel->update_flags;

    // 2. Note start.
    if (flags & UPDATE_TRIGGER) start_note(channel, sample);
    Voice* voice = channel->voice;

    // 3. Mix volume, with the target gains split by the panning the voice
    //    has now.
    // 4. Panning, and the target gains again, now from the new panning.
#if defined(XM_SPEED_SHORTCUTS)
    // The target gains depend on the mix volume and the panning alone, so
    // splitting once after both stand gives what splitting after each did.
    if (flags & UPDATE_VOLUME) voice->mix_volume = mix_volume(channel, song);
    if (flags & UPDATE_PANNING) voice->panning = voice_panning(channel);
    if (flags & (UPDATE_VOLUME | UPDATE_PANNING)) set_target_gains(voice);
#else
    // (Split after each step: the 32-bit code packs smaller so.)
    if (flags & UPDATE_VOLUME) {
        voice->mix_volume = mix_volume(channel, song);
        set_target_gains(voice);
    }
    if (flags & UPDATE_PANNING) {
        voice->panning = voice_panning(channel);
        set_target_gains(voice);
    }
#endif

    // 5. Resampling step: frequency / mix_rate as 32.32 frames per output frame.
    if (flags & UPDATE_FREQUENCY) {
#if defined(XM_SPEED_SHORTCUTS)
        // The step follows from the period, its delta and the frequency mode
        // alone, and a tick often asks for the one the channel's last request
        // got (on every tick of a note without vibrato or slides): that one
        // is remembered and handed out again.
        StepCache* cache = &step_cache[static_cast<uint32_t>(voice->index) % channel_table_size];
        const uint8_t mode = (song->flags & SONG_LINEAR_FREQUENCIES) ? STEP_MODE_LINEAR : STEP_MODE_AMIGA;
        if (cache->mode != mode || cache->period != channel->period || cache->period_delta != channel->period_delta) {
            uint32_t frequency = voice_frequency(channel, song);
            uint32_t rate = static_cast<uint32_t>(mix_rate);
            cache->whole = frequency / rate;
            cache->fraction = fraction_of(frequency % rate, rate);
            cache->period = channel->period;
            cache->period_delta = channel->period_delta;
            cache->mode = mode;
        }
        voice->step = cache->whole;
        voice->step_fraction = cache->fraction;
#else
        uint32_t frequency = voice_frequency(channel, song);
        uint32_t rate = static_cast<uint32_t>(mix_rate);
        voice->step = frequency / rate;
        voice->step_fraction = fraction_of(frequency % rate, rate);
#endif
    }

    // 6. Restart from frame 0 in the current sample (9xx past the loop end),
    // keeping direction, gains and ramp. A voice caught moving backward in a
    // ping-pong loop that starts above frame 0 would now stand before its loop
    // going backward, toward data it must not read: it turns forward instead
    // and plays on up to the loop end, where it reflects as usual.
    if (flags & UPDATE_RESTART) {
        voice->position = 0;
        voice->position_fraction = 0;
        voice->start_offset = 0;
        if (voice->direction != 1 && voice->sample && voice->sample->loop_start > 0) voice->direction = 1;
    }
}
