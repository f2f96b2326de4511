// The looping audio device over waveOut: one header spans the whole buffer and
// is both the first and the last of a loop that repeats without end, so the
// device plays the ring by itself and reports its position in bytes.
#include <windows.h>
#include <mmsystem.h>

#include "platform.h"

static HWAVEOUT wave_device;
static WAVEHDR wave_header;

bool audio_open() {
    if (wave_device) return true;
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = 44100;
    format.nAvgBytesPerSec = 44100 * 4;
    format.nBlockAlign = 4;
    format.wBitsPerSample = 16;
    format.cbSize = 0;
    if (waveOutOpen(&wave_device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
        wave_device = nullptr;
        return false;
    }
    return true;
}

bool audio_play_loop(int16_t* buffer, uint32_t bytes) {
    if (!wave_device || wave_header.lpData) return false;
    wave_header.lpData = reinterpret_cast<LPSTR>(buffer);
    wave_header.dwBufferLength = bytes;
    wave_header.dwBytesRecorded = 0;
    wave_header.dwUser = 0;
    wave_header.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    wave_header.dwLoops = 0xFFFFFFFF;
    // A header that could not be prepared is refused by the write as well,
    // so the write's answer (0, MMSYSERR_NOERROR, when it took the buffer)
    // says it for both.
    waveOutPrepareHeader(wave_device, &wave_header, sizeof(wave_header));
    return !waveOutWrite(wave_device, &wave_header, sizeof(wave_header));
}

uint32_t audio_position() {
    if (!wave_device) return 0;
    MMTIME time = {};
    time.wType = TIME_BYTES;
    waveOutGetPosition(wave_device, &time, sizeof(time));
    // A device may answer in another unit than asked; frames convert exactly.
    if (time.wType == TIME_SAMPLES) return time.u.sample * 4;
    return time.wType == TIME_BYTES ? time.u.cb : 0;
}

void audio_reset() {
    if (wave_device) waveOutReset(wave_device);
}

void audio_release_loop() {
    if (wave_device && wave_header.lpData) waveOutUnprepareHeader(wave_device, &wave_header, sizeof(wave_header));
    wave_header = WAVEHDR();
}

void audio_close() {
    if (wave_device) waveOutClose(wave_device);
    wave_device = nullptr;
}
