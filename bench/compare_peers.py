#!/usr/bin/python3
"""Compares our offline render of each song with two peer XM players.

For every song it renders 44100 Hz 16-bit stereo with xmrender, xmp and
openmpt123 (linear interpolation where the peer offers a choice), then
reports per peer:
  len     length of the peer's render, seconds (ours in the first column)
  rms     overall level difference, peer minus ours, dB
  env r   correlation of the loudness envelopes (RMS per 50 ms, in dB)
  lag     the envelope lag (ms) that maximises that correlation
  onsets  share of our note onsets that the peer has within 50 ms
  pitch   share of 100 ms windows whose dominant pitch class agrees

Usage: bench/compare_peers.py [--build DIR] [SONG.xm ...]
(default: build/release or the first build dir with xmrender;
 songs: ../shared/songs/*.xm and assets/demo.xm)
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

RATE = 44100
WINDOW = RATE // 20  # 50 ms


def read_raw(path):
    data = np.fromfile(path, dtype="<i2")
    return data.reshape(-1, 2).astype(np.float64) / 32768.0


def read_wav(path):
    with open(path, "rb") as f:
        b = f.read()
    # Walk the chunks to find the data.
    pos = 12
    while pos + 8 <= len(b):
        cid = b[pos:pos + 4]
        size = int.from_bytes(b[pos + 4:pos + 8], "little")
        if cid == b"data":
            raw = np.frombuffer(b[pos + 8:pos + 8 + size], dtype="<i2")
            return raw.reshape(-1, 2).astype(np.float64) / 32768.0
        pos += 8 + size + (size & 1)
    return np.zeros((0, 2))


def render_all(song, xmrender, tmp):
    out = {}
    ours = os.path.join(tmp, "ours.raw")
    subprocess.run([xmrender, "-o", ours, song], check=True)
    out["ours"] = read_raw(ours)
    if shutil.which("xmp"):
        p = os.path.join(tmp, "xmp.wav")
        subprocess.run(["xmp", "--norc", "--nocmd", "-q", "-f", "44100", "-i", "linear", "-o", p, song],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out["xmp"] = read_wav(p)
    if shutil.which("openmpt123"):
        p = os.path.join(tmp, "openmpt.raw")
        with open(p, "wb") as f:
            subprocess.run(["openmpt123", "--batch", "-q", "--samplerate", "44100", "--no-float", "--filter", "2",
                            "--channels", "2", "--stdout", song], check=True, stdout=f, stderr=subprocess.DEVNULL)
        out["openmpt123"] = read_raw(p)
    return out


def envelope_db(x):
    mono = x.mean(axis=1)
    n = len(mono) // WINDOW
    if n == 0:
        return np.zeros(0)
    frames = mono[:n * WINDOW].reshape(n, WINDOW)
    rms = np.sqrt((frames ** 2).mean(axis=1))
    return 20 * np.log10(rms + 1e-6)


def best_lag_correlation(a, b, max_lag=20):
    best = (-2.0, 0)
    n = min(len(a), len(b))
    for lag in range(-max_lag, max_lag + 1):
        if lag >= 0:
            x, y = a[lag:n], b[:n - lag]
        else:
            x, y = a[:n + lag], b[-lag:n]
        if len(x) < 10 or x.std() == 0 or y.std() == 0:
            continue
        r = float(np.corrcoef(x, y)[0, 1])
        if r > best[0]:
            best = (r, lag)
    return best


def onsets(x):
    # Spectral flux over 1024-frame hops of 512: note starts show as jumps.
    mono = x.mean(axis=1)
    hop, size = 512, 1024
    n = (len(mono) - size) // hop
    if n <= 2:
        return np.zeros(0)
    idx = np.arange(size)[None, :] + hop * np.arange(n)[:, None]
    spectrum = np.abs(np.fft.rfft(mono[idx] * np.hanning(size), axis=1))
    flux = np.maximum(spectrum[1:] - spectrum[:-1], 0).sum(axis=1)
    threshold = np.median(flux) + 2 * flux.std()
    peaks = [i for i in range(1, len(flux) - 1)
             if flux[i] > threshold and flux[i] >= flux[i - 1] and flux[i] > flux[i + 1]]
    return (np.array(peaks) + 1) * hop / RATE


def onset_match(ours, peer, tolerance=0.05):
    if len(ours) == 0:
        return float("nan")
    j = np.searchsorted(peer, ours)
    hits = 0
    for t, k in zip(ours, j):
        near = [abs(peer[i] - t) for i in (k - 1, k) if 0 <= i < len(peer)]
        hits += bool(near) and min(near) <= tolerance
    return hits / len(ours)


def pitch_classes(x):
    mono = x.mean(axis=1)
    size = 4096
    hop = RATE // 10
    n = (len(mono) - size) // hop
    if n <= 0:
        return np.zeros(0, dtype=int), np.zeros(0, dtype=bool)
    idx = np.arange(size)[None, :] + hop * np.arange(n)[:, None]
    spectrum = np.abs(np.fft.rfft(mono[idx] * np.hanning(size), axis=1))
    freqs = np.fft.rfftfreq(size, 1 / RATE)
    band = (freqs > 50) & (freqs < 5000)
    peak = freqs[band][spectrum[:, band].argmax(axis=1)]
    loud = spectrum[:, band].max(axis=1) > 1.0
    pc = np.round(12 * np.log2(peak / 440.0)).astype(int) % 12
    return pc, loud


def pitch_agreement(a, b):
    pa, la = a
    pb, lb = b
    n = min(len(pa), len(pb))
    mask = la[:n] & lb[:n]
    if mask.sum() == 0:
        return float("nan")
    return float((pa[:n][mask] == pb[:n][mask]).mean())


def main():
    args = sys.argv[1:]
    build = None
    if len(args) >= 2 and args[0] == "--build":
        build, args = args[1], args[2:]
    if build is None:
        for d in ["build/release"] + sorted(glob.glob("build/*")):
            if os.access(os.path.join(d, "xmrender"), os.X_OK):
                build = d
                break
    xmrender = os.path.join(build or ".", "xmrender")
    songs = args or sorted(glob.glob("../shared/songs/*.xm")) + ["assets/demo.xm"]
    print(f"{'song':26} {'peer':11} {'len':>7} {'ours':>7} {'rms':>6} {'env r':>6} {'lag':>5} "
          f"{'onsets':>6} {'pitch':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        for song in songs:
            r = render_all(song, xmrender, tmp)
            ours = r["ours"]
            env_o = envelope_db(ours)
            on_o = onsets(ours)
            pc_o = pitch_classes(ours)
            rms_o = 10 * np.log10((ours ** 2).mean() + 1e-12)
            for peer in ("xmp", "openmpt123"):
                if peer not in r:
                    continue
                x = r[peer]
                rms_p = 10 * np.log10((x ** 2).mean() + 1e-12)
                corr, lag = best_lag_correlation(env_o, envelope_db(x))
                print(f"{os.path.basename(song)[:26]:26} {peer:11} {len(x) / RATE:7.1f} {len(ours) / RATE:7.1f} "
                      f"{rms_p - rms_o:+6.1f} {corr:6.3f} {lag * 50:5d} "
                      f"{onset_match(on_o, onsets(x)):6.2f} {pitch_agreement(pc_o, pitch_classes(x)):6.2f}")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
