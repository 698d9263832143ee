#!/usr/bin/env python3
"""Checks of the device road's outputs: the DSP host's record, its request log and the
daemon's filter_ids.json. Standard library only. Each subcommand prints what it found
and exits 1 (with the reason on standard error) when the check fails.

  road_check.py response RECORD SLOT_JSON --from-byte N [--rate R] [--channels C]
      waits until the record holds two seconds of audio after byte N, then finds the
      first impulse response after a settling time and compares each channel with the
      response of the slot's FIIR cell at 48000 (its FIR taps, then its IIR part), with
      one positive scale per channel (the runtime's output gain).
  road_check.py response RECORD REFERENCE_JSON --reference --from-byte N [--rate R] [--channels C]
      the same, against responses the record showed before (see take) instead of a slot's
      48000 cell: at a rate the runtime runs sub-sampled, the slot's response is what a
      set-up at that rate with nothing failing played.
  road_check.py take RECORD OUT_JSON --from-byte N [--rate R] [--channels C] [--length L]
      finds the first impulse response after byte N as response does and writes each
      channel's first L samples (6144 unless given), for a later response --reference.
  road_check.py upload REQUEST_LOG --from-line N --daemon-log LOG --from-daemon-line M
                [--chunk 1024] [--cache-hit]
      the requests after line N hold one room-correction load: the open, its writes and
      the commit. The daemon's TRACE lines give each write's offset and the blob's size:
      every chunk of ceil(size / chunk) is written in order, full but the last; a chunk
      the runtime answered "Load not ready" is written again (and counted). With
      --cache-hit: the open, one empty write (again after "Load not ready") and the
      commit, the daemon having logged the hit.
  road_check.py methods REQUEST_LOG --from-line N METHOD...
      the requests after line N hold the methods in this order (others may come between).
  road_check.py ids FILTER_IDS_JSON
      the file is {"room_correction": <id>}, with "sub_sampling": [<id or null>, ...] once
      the slot went at a sub-sampled rate; prints the room-correction id.
"""
import argparse
import json
import math
import os
import struct
import sys
import time


# Why a chunk can be written twice: with one lane per filter group, the runtime first
# fades the playing filter out (about 20 ms) before it takes the new one, and answers
# "Load not ready" to a write that comes during the fade; the sender writes it again.
RETRY = ("with one lane the runtime fades the playing filter out before it takes the new one and answers "
         "\"Load not ready\" meanwhile; the sender writes the same chunk again, the normal retry, not a fault")


def fail(message):
    print("road_check: " + message, file=sys.stderr)
    sys.exit(1)


def iir_response(biquads, length):
    """Impulse response of a biquad cascade, (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2)."""
    x = [1.0] + [0.0] * (length - 1)
    for q in biquads:
        b0, b1, b2 = (float(q.get(k, 0.0)) for k in ("b0", "b1", "b2"))
        a1, a2 = (float(q.get(k, 0.0)) for k in ("a1", "a2"))
        y = [0.0] * length
        for n in range(length):
            y[n] = (b0 * x[n] + b1 * (x[n - 1] if n >= 1 else 0.0) + b2 * (x[n - 2] if n >= 2 else 0.0)
                    - a1 * (y[n - 1] if n >= 1 else 0.0) - a2 * (y[n - 2] if n >= 2 else 0.0))
        x = y
    return x


def slot_responses(path, tail=1536):
    """Per output channel, the impulse response of the slot's FIIR cell at 48000: its FIR
    taps, then its IIR part, which starts where the taps end."""
    with open(path) as f:
        slot = json.load(f)
    cells = slot["sections"]["0"]["rates"]["48000"]["cells"]
    responses = {}
    for cell in cells:
        fiir = cell["fiir"]
        taps = [float(t) for t in fiir["fir"]["fir_taps"]]
        biquads = fiir.get("iir", {}).get("biquads", [])
        responses[cell["output_idx"]] = taps + (iir_response(biquads, tail) if biquads else [])
    return [responses[c] for c in sorted(responses)]


def read_frames(path, from_byte, channels, count):
    frame = 4 * channels
    with open(path, "rb") as f:
        f.seek(from_byte)
        raw = f.read(count * frame)
    n = len(raw) // frame
    samples = struct.unpack("<%df" % (n * channels), raw[: n * frame])
    return [samples[c::channels] for c in range(channels)]


def recorded_onset(args, length):
    """Waits for enough of the record after --from-byte and returns (start, data, onset):
    the frames read and the first impulse's place in them after a settling time."""
    channels = args.channels
    frame = 4 * channels
    start = args.from_byte - args.from_byte % frame
    # Settle past the crossfade, then one second holds an impulse; the response follows it.
    settle = args.rate // 4
    need = settle + args.rate + length + 1024
    deadline = time.monotonic() + args.timeout
    while os.path.getsize(args.record) < start + need * frame:
        if time.monotonic() > deadline:
            fail("record %s did not grow by %d frames" % (args.record, need))
        time.sleep(0.05)
    data = read_frames(args.record, start, channels, need)
    peak = max(abs(x) for ch in data for x in ch[settle:])
    if peak <= 1e-4:
        fail("no signal in the record after byte %d" % start)
    onset = next(i for i in range(settle, need) if any(abs(data[c][i]) > peak * 0.05 for c in range(channels)))
    return start, data, onset


def cmd_take(args):
    start, data, onset = recorded_onset(args, args.length)
    taken = [list(data[c][onset : onset + args.length]) for c in range(args.channels)]
    for c, t in enumerate(taken):
        if sum(v * v for v in t) <= 1e-8:
            fail("channel %d: no response after byte %d" % (c, start))
    with open(args.out, "w") as f:
        json.dump(taken, f)
    print("check: took %d samples a channel of the response at byte %d" % (args.length, start + onset * 4 * args.channels))


def cmd_response(args):
    if args.reference:
        with open(args.slot) as f:
            taps = json.load(f)
    else:
        taps = slot_responses(args.slot)
    frame = 4 * args.channels
    start, data, onset = recorded_onset(args, max(len(t) for t in taps))
    for c, t in enumerate(taps):
        x = data[c][onset : onset + len(t)]
        tt = sum(v * v for v in t)
        scale = sum(a * b for a, b in zip(x, t)) / tt
        if scale <= 0:
            fail("channel %d: response does not follow the taps (scale %g)" % (c, scale))
        residual = math.sqrt(sum((a - scale * b) ** 2 for a, b in zip(x, t)) / (scale * scale * tt))
        tail = max(abs(v) for v in data[c][onset + len(t) : onset + len(t) + 256])
        if residual > 0.02 or tail > abs(scale) * 1e-3 + 1e-6:
            fail("channel %d: the record does not show the slot's impulse response (error %.3g, tail %.3g)"
                 % (c, residual, tail))
        print("check: channel %d of the DSP host's output plays the slot's impulse response (%d samples at "
              "byte %d, scale %.6f, relative error %.2e): ok" % (c, len(t), start + onset * frame, scale, residual))


def log_lines(path, from_line):
    with open(path) as f:
        return [line.rstrip("\n") for line in f][from_line:]


def sent_chunks(path, from_line):
    """The (offset, total) of every chunk the daemon's senders wrote (its TRACE lines)."""
    chunks = []
    for line in log_lines(path, from_line):
        at = line.find("Sending chunk, offset = ")
        if at >= 0:
            offset, total = line[at + len("Sending chunk, offset = "):].split("/")
            chunks.append((int(offset), int(total)))
    return chunks


def cmd_upload(args):
    lines = log_lines(args.log, args.from_line)
    try:
        begin = lines.index("qvctl_drc_load_filter")
        end = lines.index("qvctl_filter_loader_commit", begin)
    except ValueError:
        fail("no room-correction load and commit after line %d: %s" % (args.from_line, lines))
    writes = [int(l.split()[1]) for l in lines[begin + 1 : end] if l.startswith("qvctl_filter_loader_write ")]
    chunks = sent_chunks(args.daemon_log, args.from_daemon_line)
    if args.cache_hit:
        hit = any("cache hit for" in l for l in log_lines(args.daemon_log, args.from_daemon_line))
        if not hit or not writes or any(w != 0 for w in writes) or len(writes) != len(chunks):
            fail("cache hit expected (empty writes only), got writes %s, %d chunks logged, hit logged: %s"
                 % (writes, len(chunks), hit))
        again = len(writes) - 1
        print("check: the unchanged filter was a cache hit of the runtime (open, one empty write, commit): ok")
        if again:
            print("  the empty write was sent %d more time(s) after \"Load not ready\": %s" % (again, RETRY))
        return
    if not chunks or len(chunks) != len(writes):
        fail("the daemon logged %d chunks, the host saw %d writes %s" % (len(chunks), len(writes), writes))
    total = chunks[0][1]
    for (offset, size), written in zip(chunks, writes):
        if size != total or written != min(args.chunk, total - offset):
            fail("chunk at %d of %d sent as %d bytes (chunk size %d)" % (offset, total, written, args.chunk))
    offsets = sorted(set(o for o, _ in chunks))
    expected = math.ceil(total / args.chunk)
    if offsets != [k * args.chunk for k in range(expected)]:
        fail("blob of %d bytes sent at offsets %s, expected %d chunks of %d" % (total, offsets, expected, args.chunk))
    again = len(writes) - expected
    print("check: the filter reached the runtime whole and in order: open, %d chunks of at most %d bytes "
          "for %d bytes, commit: ok" % (expected, args.chunk, total))
    if again:
        print("  %d chunk(s) sent again after \"Load not ready\": %s" % (again, RETRY))


def cmd_methods(args):
    lines = [l.split()[0] for l in log_lines(args.log, args.from_line) if l]
    at = 0
    for method in args.methods:
        try:
            at = lines.index(method, at) + 1
        except ValueError:
            fail("%s not found in order after line %d: %s" % (method, args.from_line, lines))
    print("check: the DSP host received " + ", ".join(args.methods) + " in this order: ok")


def cmd_ids(args):
    with open(args.file) as f:
        ids = json.load(f)
    # A slot sent at a sub-sampled rate also records its sub-sampler's id per factor.
    subs = ids.get("sub_sampling", []) if isinstance(ids, dict) else None
    if (not isinstance(ids, dict) or sorted(ids) not in (["room_correction"], ["room_correction", "sub_sampling"])
            or not isinstance(ids["room_correction"], int) or not isinstance(subs, list)
            or not all(s is None or isinstance(s, int) for s in subs)):
        fail("%s is not {\"room_correction\": <id>[, \"sub_sampling\": [<id or null>...]]}: %s"
             % (args.file, json.dumps(ids)))
    print(ids["room_correction"])


def main():
    parser = argparse.ArgumentParser(description="checks of the device road")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("response")
    p.add_argument("record")
    p.add_argument("slot")
    p.add_argument("--from-byte", type=int, required=True)
    p.add_argument("--rate", type=int, default=48000)
    p.add_argument("--channels", type=int, default=2)
    p.add_argument("--timeout", type=float, default=60.0)
    p.add_argument("--reference", action="store_true", help="SLOT is a take's output")
    p.set_defaults(run=cmd_response)
    p = sub.add_parser("take")
    p.add_argument("record")
    p.add_argument("out")
    p.add_argument("--from-byte", type=int, required=True)
    p.add_argument("--rate", type=int, default=48000)
    p.add_argument("--channels", type=int, default=2)
    p.add_argument("--length", type=int, default=6144)
    p.add_argument("--timeout", type=float, default=60.0)
    p.set_defaults(run=cmd_take)
    p = sub.add_parser("upload")
    p.add_argument("log")
    p.add_argument("--from-line", type=int, required=True)
    p.add_argument("--chunk", type=int, default=1024)
    p.add_argument("--daemon-log", help="the daemon's log, at TRACE, for the chunk offsets")
    p.add_argument("--from-daemon-line", type=int, default=0)
    p.add_argument("--cache-hit", action="store_true")
    p.set_defaults(run=cmd_upload)
    p = sub.add_parser("methods")
    p.add_argument("log")
    p.add_argument("--from-line", type=int, required=True)
    p.add_argument("methods", nargs="+")
    p.set_defaults(run=cmd_methods)
    p = sub.add_parser("ids")
    p.add_argument("file")
    p.set_defaults(run=cmd_ids)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
