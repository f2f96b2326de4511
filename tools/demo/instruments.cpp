// The song's instruments: the samples of synthesis.cpp with their volume and
// panning envelopes, fadeouts and auto-vibrato.
#include "instruments.h"

#include "synthesis.h"

namespace {

// The envelope kinds the instruments use, in the file's type bits.
constexpr uint8_t sustained = XM_FILE_ENVELOPE_ON | XM_FILE_ENVELOPE_SUSTAIN;
constexpr uint8_t looped = XM_FILE_ENVELOPE_ON | XM_FILE_ENVELOPE_LOOP;

XmEnvelope envelope(std::vector<std::array<uint16_t, 2>> points, uint8_t flags, uint8_t sustain = 0,
                    uint8_t loop_start = 0, uint8_t loop_end = 0) {
    XmEnvelope e;
    e.points = points;
    e.flags = flags;
    e.sustain_point = sustain;
    e.loop_start = loop_start;
    e.loop_end = loop_end;
    return e;
}

}  // namespace

std::vector<XmInstrument> make_instruments() {
    std::vector<XmInstrument> list;

    // One instrument for all drums: notes below D-4 play the kick, D-4 to F-4
    // the snare, F#4 and up the hat.
    XmInstrument kit;
    kit.name = "kit";
    kit.samples = {make_kick(), make_snare(), make_hat()};
    for (int32_t n = 0; n < 96; n++)
        kit.sample_map[static_cast<size_t>(n)] = n < SNARE_NOTE ? 0 : n < HAT_NOTE ? 1 : 2;
    kit.volume_envelope = envelope({{{0, 64}}, {{5, 56}}, {{12, 24}}, {{24, 0}}}, XM_FILE_ENVELOPE_ON);
    list.push_back(kit);

    // Pluck that settles on a sustain level; a key-off fades it quickly.
    XmInstrument bass = xm_instrument(make_bass());
    bass.name = "bass";
    bass.volume_envelope = envelope({{{0, 64}}, {{8, 44}}, {{40, 30}}}, sustained, 2);
    bass.fadeout = 1600;
    list.push_back(bass);

    // Short attack, sustain while held, a long release; the panning leans a
    // little right, settles at the centre while the key is down and drifts
    // left in the release. The auto-vibrato fades in over a second, so only
    // long notes sing.
    XmInstrument lead = xm_instrument(make_lead());
    lead.name = "lead";
    lead.volume_envelope = envelope({{{0, 0}}, {{2, 64}}, {{12, 46}}, {{60, 20}}}, sustained, 2);
    lead.panning_envelope = envelope({{{0, 40}}, {{16, 32}}, {{48, 24}}}, sustained, 1);
    lead.fadeout = 600;
    lead.vibrato_type = 0;
    lead.vibrato_sweep = 50;
    lead.vibrato_depth = 10;
    lead.vibrato_rate = 20;
    list.push_back(lead);

    // A gate that re-plucks every 6 ticks (a 16th note at speed 12), looping
    // for as long as the note lasts.
    XmInstrument chip = xm_instrument(make_chip());
    chip.name = "chip";
    chip.volume_envelope = envelope({{{0, 64}}, {{2, 36}}, {{5, 16}}, {{6, 16}}}, looped, 0, 0, 3);
    chip.fadeout = 2000;
    list.push_back(chip);

    // Slow swell, held while the key is down, a long release; the panning
    // drifts across in a 2.5-second loop, with a gentle instrument vibrato.
    XmInstrument pad = xm_instrument(make_pad());
    pad.name = "pad";
    pad.volume_envelope = envelope({{{0, 0}}, {{24, 52}}, {{48, 42}}, {{120, 0}}}, sustained, 2);
    pad.panning_envelope =
        envelope({{{0, 32}}, {{32, 44}}, {{96, 20}}, {{128, 32}}}, looped, 0, 0, 3);
    pad.fadeout = 400;
    pad.vibrato_type = 0;
    pad.vibrato_sweep = 0;
    pad.vibrato_depth = 3;
    pad.vibrato_rate = 6;
    list.push_back(pad);

    return list;
}

