#!/usr/bin/env python3
"""Writes call-notification.wav, the ring tone of the incoming-call window:
uncompressed PCM, 2 channels, 44100 Hz, 16 bits, 5.2 s, with a LIST/INFO
chunk between "fmt " and "data". Two short double rings and a rest, made of
two mixed sine tones with soft edges; run it again to remake the file."""
import math
import struct
import sys

RATE = 44100
CHANNELS = 2
SECONDS = 5.2


def envelope(t, start, length, fade=0.02):
    if t < start or t >= start + length:
        return 0.0
    local = t - start
    return min(1.0, local / fade, (length - local) / fade)


def sample(t):
    # Ring, ring ... ring, ring, then silence until the tone loops.
    bursts = [(0.0, 0.4), (0.6, 0.4), (2.0, 0.4), (2.6, 0.4)]
    level = sum(envelope(t, s, l) for s, l in bursts)
    if level == 0.0:
        return 0.0
    tone = 0.5 * math.sin(2 * math.pi * 880 * t) + 0.3 * math.sin(2 * math.pi * 1320 * t) + 0.2 * math.sin(2 * math.pi * 660 * t)
    return 0.45 * level * tone


def main(path):
    frames = int(RATE * SECONDS)
    data = bytearray()
    for i in range(frames):
        t = i / RATE
        v = int(max(-1.0, min(1.0, sample(t))) * 32767)
        # A slight stereo spread: the right channel a little softer.
        data += struct.pack('<hh', v, int(v * 0.9))
    info = b'INAM' + struct.pack('<I', 18) + b'Call notification\0' \
        + b'ISFT' + struct.pack('<I', 26) + b'make-call-notification.py\0'
    if len(info) % 2:
        info += b'\0'
    list_chunk = b'LIST' + struct.pack('<I', 4 + len(info)) + b'INFO' + info
    block = CHANNELS * 2
    fmt = struct.pack('<HHIIHH', 1, CHANNELS, RATE, RATE * block, block, 16)
    chunks = b'fmt ' + struct.pack('<I', len(fmt)) + fmt + list_chunk + b'data' + struct.pack('<I', len(data)) + bytes(data)
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 4 + len(chunks)) + b'WAVE' + chunks)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'call-notification.wav')
