// Starting and releasing a render: the ring geometry, the buffers and the
// per-block status, and the reset of voices, channels and song that every
// render starts from.
#include <cstdlib>

#include "../replayer/replayer.h"
#include "render.h"

const int32_t buffer_ms = 1000;
int32_t block_frames;
int32_t total_frames;
int32_t block_count;

Song* current_song;
std::atomic<int32_t> write_block;
int16_t* pcm_buffer;
float* mix_buffer;
void* mix_buffer_allocation;
BlockStatus* block_status;
uint64_t rendered_frames;

bool render_start(Song* song, RingSize ring) {
    render_release();

    // 20 ms of frames, rounded up to a multiple of 4: 884 at 44100 Hz.
    block_frames = (mix_rate * 20 / 1000 + 3) & ~3;
    // The player's ring holds twice the buffering setting.
    total_frames = ring == RING_ONE_BLOCK ? block_frames : (buffer_ms / 20) * block_frames * 2;
    block_count = total_frames / block_frames;
    ramp_length = mix_rate * 128 / 44100;
    inverse_ramp_length = static_cast<float>(1.0 / ramp_length);

    voice_table_reset();
    song_reset_playback(song);
    current_song = song;
    rendered_frames = 0;
    write_block = 0;

    block_status = static_cast<BlockStatus*>(calloc(static_cast<size_t>(block_count), sizeof(BlockStatus)));
    pcm_buffer = static_cast<int16_t*>(calloc(static_cast<size_t>(total_frames) * 2, sizeof(int16_t)));
    // Room for the floats plus slack, so the buffer can start on a 16-byte boundary.
    mix_buffer_allocation = calloc(static_cast<size_t>(total_frames) * 8 + 256, 1);
    if (!block_status || !pcm_buffer || !mix_buffer_allocation) {
        render_release();
        return false;
    }
    mix_buffer = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(mix_buffer_allocation) + 15) &
                                          ~static_cast<uintptr_t>(15));
    return true;
}

void render_release() {
    free(mix_buffer_allocation);
    mix_buffer_allocation = nullptr;
    mix_buffer = nullptr;
    free(pcm_buffer);
    pcm_buffer = nullptr;
    free(block_status);
    block_status = nullptr;
    current_song = nullptr;
}
