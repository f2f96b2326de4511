// The looping audio device over ALSA. ALSA takes a stream, not a looping
// buffer, so a feeder thread plays the loop: it copies the buffer into the
// device block by block, at its own position, round and round. The play
// position is what the feeder has written minus what the device still holds
// (its delay), so it never runs ahead of what has left the buffer, and every
// block behind it may be rewritten safely.
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform.h"

// Frames per write: one ring block (20 ms). The ring is a whole number of
// them, so no write crosses the end of the buffer.
static const uint32_t feed_frames = 884;
// How much the device may hold beyond the feeder: enough to ride out a late
// feeder, far less than the two seconds of the ring.
static const unsigned device_latency_us = 200000;

static snd_pcm_t* device;
static int16_t* loop_buffer;
static uint32_t loop_frames;
static pthread_t feeder;
static bool feeder_started;
static std::atomic<uint8_t> feeder_stop;
static std::atomic<uint32_t> played_bytes;
// The hand-over of the buffer's contents from its writer to the feeder. The
// writer asks for the position before it rewrites what lies behind it, and
// asks again every few milliseconds; each question publishes the writes made
// before it, and the feeder takes them up before every copy. The feeder
// reaches a rewritten block only a whole loop later.
static std::atomic<uint32_t> buffer_published;

static const char device_name[] = "default";
static char failure[160];

// ALSA reports its errors on standard error by default, several lines from
// inside its configuration; the player says why it has no device in one line
// of its own (audio_failure) instead.
static void quiet_errors(const char*, int, const char*, int, const char*, ...) {}

bool audio_open() {
    if (device) return true;
    failure[0] = 0;
    snd_lib_error_set_handler(quiet_errors);
    int error = snd_pcm_open(&device, device_name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (error < 0) {
        snprintf(failure, sizeof failure, "cannot open audio device %s: %s", device_name, snd_strerror(error));
        device = nullptr;
        return false;
    }
    error = snd_pcm_set_params(device, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 44100, 1,
                               device_latency_us);
    if (error < 0) {
        snprintf(failure, sizeof failure, "audio device %s cannot play 44100 Hz 16-bit stereo: %s", device_name,
                 snd_strerror(error));
        snd_pcm_close(device);
        device = nullptr;
        return false;
    }
    return true;
}

const char* audio_failure() { return failure; }

// Frames the device has really played out of `written`; the delay is clamped
// to what has been written, so the result lies between 0 and `written`.
static uint64_t frames_played(uint64_t written) {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(device, &delay) < 0 || delay < 0) delay = 0;
    uint64_t held = static_cast<uint64_t>(delay);
    return held > written ? 0 : written - held;
}

static void* feed_loop(void*) {
    uint64_t written = 0;  // frames handed to the device since the loop began
    uint64_t played = 0;
    while (!feeder_stop) {
        buffer_published.load();
        uint32_t offset = static_cast<uint32_t>(written % loop_frames);
        uint32_t count = feed_frames - offset % feed_frames;
        if (count > loop_frames - offset) count = loop_frames - offset;
        snd_pcm_sframes_t result = snd_pcm_writei(device, loop_buffer + 2 * offset, count);
        if (result == -EAGAIN) {
            snd_pcm_wait(device, 10);
        } else if (result < 0) {
            // An underrun (the device ran dry) or a suspend: restart the stream
            // and go on where the loop stands. A device that has gone for good
            // keeps failing; then wait rather than spin.
            if (snd_pcm_recover(device, static_cast<int>(result), 1) < 0) {
                struct timespec pause = {0, 10000000};
                nanosleep(&pause, nullptr);
            }
        } else {
            written += static_cast<uint64_t>(result);
        }
        // The position only grows, even if the device's delay jitters.
        uint64_t now = frames_played(written);
        if (now > played) played = now;
        played_bytes = static_cast<uint32_t>(played * 4);
    }
    return nullptr;
}

bool audio_play_loop(int16_t* buffer, uint32_t bytes) {
    if (!device || feeder_started || !buffer || bytes < 4) return false;
    loop_buffer = buffer;
    loop_frames = bytes / 4;
    played_bytes = 0;
    feeder_stop = 0;
    const int error = pthread_create(&feeder, nullptr, feed_loop, nullptr);
    feeder_started = error == 0;
    if (error) snprintf(failure, sizeof failure, "cannot start the audio device's thread: %s", strerror(error));
    return feeder_started;
}

uint32_t audio_position() {
    buffer_published.fetch_add(1);
    return played_bytes;
}

void audio_reset() {
    if (feeder_started) {
        feeder_stop = 1;
        pthread_join(feeder, nullptr);
        feeder_started = false;
    }
    if (device) snd_pcm_drop(device);
    played_bytes = 0;
}

void audio_release_loop() {
    loop_buffer = nullptr;
    loop_frames = 0;
}

void audio_close() {
    audio_reset();
    if (device) snd_pcm_close(device);
    device = nullptr;
}
