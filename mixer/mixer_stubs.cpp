// Placeholder bodies until the mixer lands; replaced file by file.
#include "mixer.h"

Voice voice_table[voice_count];
void voice_table_reset() {}
Voice* voice_partner(Voice* voice) { return voice; }
void mix_voices(float*, int32_t) {}
const int32_t mix_rate = 44100;
const int32_t buffer_ms = 1000;
float inverse_mix_rate;
int32_t block_frames;
int32_t total_frames;
int32_t block_count;
int32_t ramp_length;
float inverse_ramp_length;
Song* current_song;
std::atomic<int32_t> write_block;
int16_t* pcm_buffer;
float* mix_buffer;
void* mix_buffer_allocation;
BlockStatus* block_status;
uint64_t rendered_frames;
bool render_start(Song*) { return false; }
void render_release() {}
void render_block() {}
void clip_to_pcm16(int16_t*, const float*, int32_t) {}
