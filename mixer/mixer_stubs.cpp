// Placeholder bodies until the mixer lands; replaced file by file.
#include "mixer.h"

void mix_voices(float*, int32_t) {}
void render_block() {}
void clip_to_pcm16(int16_t*, const float*, int32_t) {}
