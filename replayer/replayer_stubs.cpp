// Placeholder bodies until the replayer lands; replaced file by file.
#include "replayer.h"

// Supplies do-nothing bodies so callers can link; set_bpm alone changes any state. The table has
// static storage, so every channel starts zeroed with a null voice, and nothing here links one.
Channel channel_table[channel_table_size];
void channel_table_reset(const Song*) {}
void song_tick(Song*) {}
// The tick length ignores the tempo: bpm 125 and bpm 250 both store 882 frames per tick.
void set_bpm(Song* song, int32_t bpm) { song->bpm = bpm; song->samples_per_tick = 882; }
int32_t note_to_period(int32_t, int32_t) { return 0; }
void channel_reset(Channel*, const Sample*) {}
void volume_column(Channel*, uint8_t) {}
void row_update(Song*) {}
void tick_update(Song*) {}
void tone_portamento(Channel*) {}
void vibrato(Channel*) {}
void vibrato_advance(Channel*) {}
void tremolo(Channel*) {}
void tremor(Channel*) {}
void arpeggio(Channel*, uint8_t, const Song*, const Sample*) {}
void auto_vibrato(Channel*, const Instrument*) {}
void envelope_step(Channel*, const EnvelopeShape&, const EnvelopeState&, uint8_t) {}
void envelope_set_position(Channel*, const Instrument*, uint8_t) {}
void fadeout_step(Channel*, const Instrument*) {}
void voice_update(Channel*, Sample*, const Song*) {}
