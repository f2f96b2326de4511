// Envelopes and fadeout: the walk of an instrument's volume and panning
// polylines one tick at a time, with sustain and loop, the jump of Lxx, and
// the fade after key-off.
#include "replayer_internal.h"

// Points the walk may read: the stored count, never more than the 12 a file
// can hold (the arrays have room for 20).
static int32_t usable_points(uint8_t point_count) {
    return point_count > 12 ? 12 : point_count;
}

// 16.16 change per tick from point i to point i + 1, truncated toward zero;
// 0 when both points lie on the same tick.
// Both differences are those of 16-bit values, so their magnitudes fit 32
// bits unsigned: the quotient of the magnitudes, given the sign of the
// quotient, is the truncated 64-bit quotient without a 64-bit division (and
// kept, like that one, to its low 32 bits).
static int32_t segment_step(const EnvelopePoint* points, int32_t i) {
    int32_t ticks = points[i + 1].tick - points[i].tick;
    if (ticks == 0) return 0;
    const int32_t value_change = static_cast<int32_t>(points[i + 1].value) - static_cast<int32_t>(points[i].value);
    const uint32_t rise = (value_change < 0 ? 0u - static_cast<uint32_t>(value_change) : static_cast<uint32_t>(value_change)) << 16;
    const uint32_t span = ticks < 0 ? 0u - static_cast<uint32_t>(ticks) : static_cast<uint32_t>(ticks);
    const uint32_t magnitude = rise / span;
    const bool negative = (value_change < 0) != (ticks < 0);
    return static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
}

// The signed high 16 bits, rounding toward negative infinity between points.
static int32_t high_half(int32_t fixed) {
    return fixed >> 16;
}

void envelope_tick(Channel* channel, const Envelope* envelope, EnvelopeWalk* walk, uint8_t update_bit) {
    if (!(envelope->flags & ENVELOPE_ON) || walk->done) return;
    const EnvelopePoint* points = envelope->points;
    int32_t count = usable_points(envelope->point_count);
    int32_t point = walk->point;
    if (point >= 0 && point < count) {
        if (walk->tick == points[point].tick) {
            // Arrived at a point. The loop comes first, so a loop that ends on
            // the last point loops instead of finishing, and the tick that
            // reaches the loop end already shows the loop start's value. A
            // loop naming points the envelope lacks is ignored.
            if ((envelope->flags & ENVELOPE_LOOP) && point == envelope->loop_end && envelope->loop_start < count) {
                point = envelope->loop_start;
                walk->point = point;
                walk->tick = points[point].tick;
            }
            if (point == count - 1) {
                // The last point: the value holds from here on.
                walk->value = points[point].value;
                walk->done = 1;
                channel->update_flags |= update_bit;
                return;
            }
            if ((envelope->flags & ENVELOPE_SUSTAIN) && point == envelope->sustain_point && !channel->key_off) {
                // Sustain: hold here, without advancing, until the key is released.
                walk->value = points[point].value;
                channel->update_flags |= update_bit;
                return;
            }
            walk->step = segment_step(points, point);
            walk->value_fixed = static_cast<int32_t>(static_cast<int64_t>(points[point].value) * 65536);
            walk->point = point + 1;
        } else {
            walk->value_fixed = wrap_add(walk->value_fixed, walk->step);
        }
    }
    walk->value = high_half(walk->value_fixed);
    walk->tick = wrap_add(walk->tick, 1);
    channel->update_flags |= update_bit;
}

void envelope_set_position(Channel* channel, const Instrument* instrument, uint8_t position) {
    const Envelope* envelope = &instrument->volume;
    EnvelopeWalk* walk = &channel->volume_envelope;
    if (!(envelope->flags & ENVELOPE_ON)) return;
    const EnvelopePoint* points = envelope->points;
    int32_t count = usable_points(envelope->point_count);
    if (count == 0) return;
    int32_t i = 0;
    while (i <= count - 2 && position > points[i + 1].tick) i++;
    if (i > count - 2) {
        // Past the last point: the envelope ends on its last value.
        walk->value = points[count - 1].value;
        walk->done = 1;
        return;
    }
    int32_t step = segment_step(points, i);
    walk->done = 0;
    walk->tick = position;
    walk->step = step;
    walk->point = i + 1;
    // Only the low 32 bits are kept: worked in 32 bits, which wrap alike.
    const uint32_t fixed = static_cast<uint32_t>(points[i].value) * 65536 +
                           static_cast<uint32_t>(position - points[i].tick) * static_cast<uint32_t>(step);
    walk->value_fixed = static_cast<int32_t>(fixed);
    walk->value = high_half(walk->value_fixed);
    // No update bit: every row tick already requests a volume update.
}

void fadeout_step(Channel* channel, const Instrument* instrument) {
    if (!channel->key_off) return;
    int32_t volume = channel->fadeout_volume - instrument->fadeout;
    channel->fadeout_volume = volume < 0 ? 0 : volume;
    // Requested on every tick while the key is off, also once at 0.
    channel->update_flags |= UPDATE_VOLUME;
}
