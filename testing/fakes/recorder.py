#!/usr/bin/python3
"""A small recorder for kelv-ingest on the bus in DBUS_SYSTEM_BUS_ADDRESS (or the session bus with
--session): one recording with two tracks (video and audio), whose chunks cross a storage-segment
boundary, handed in by file name and by open descriptor, then the segment is stopped.

  recorder.py --workdir DIR [--recording ID] [--session] [--destination ID]

Prints one line per call and, last, the JSON list of the chunks it sent (key, track, body).
"""
import argparse
import json
import os

import dbus

SERVICE = "com.quarn.kelv.ingest"
PATH = "/com/quarn/kelv/ingest"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--workdir", required=True)
    p.add_argument("--recording", default="demo-cam/rec-1")
    p.add_argument("--destination", default="")
    p.add_argument("--session", action="store_true")
    args = p.parse_args()
    bus = dbus.SessionBus() if args.session else dbus.SystemBus()
    ingest = dbus.Interface(bus.get_object(SERVICE, PATH, introspect=False), "com.quarn.kelv.ingest1")
    if args.destination:
        rec_path = ingest.CreateRecordingWithDestination(args.destination, args.recording, dbus.Int32(24))
    else:
        rec_path = ingest.CreateRecording(args.recording, dbus.Int32(24))
    print("recording", rec_path, flush=True)
    recording = dbus.Interface(bus.get_object(SERVICE, rec_path, introspect=False),
                               "com.quarn.kelv.ingest.recording1")
    tracks = dbus.Array([
        dbus.Struct(("video", "1", "video/h264", dbus.Int64(2000), True,
                     dbus.Dictionary({"Resolution": "1920x1080"}, signature="ss"))),
        dbus.Struct(("audio", "2", "audio/aac", dbus.Int64(2000), False,
                     dbus.Dictionary({}, signature="ss"))),
    ], signature="(sssxba{ss})")
    seg_path = recording.StartNewSegmentWithTracks("segment-1", "20240131T235956.000Z", "demo-camera",
                                                   dbus.Dictionary({"Location": "Hall"}, signature="ss"),
                                                   tracks)
    print("segment", seg_path, flush=True)
    segment = dbus.Interface(bus.get_object(SERVICE, seg_path, introspect=False), "com.quarn.kelv.ingest.segment1")
    # Two seconds a chunk from 23:59:56; with a one-hour period the chunk at 00:00:00 opens the
    # storage segment of the next hour (and of the next day).
    times = ["20240131T235956.000Z", "20240131T235958.000Z", "20240201T000000.000Z", "20240201T000002.000Z",
             "20240201T000004.000Z"]
    sent = []
    for i in range(4):
        t0, t1 = times[i], times[i + 1]
        for track in ("video", "audio"):
            body = f"{track} chunk {i} ".encode() * 100
            name = os.path.join(args.workdir, f"{track}-{i}.bin")
            with open(name, "wb") as f:
                f.write(body)
            if track == "video":
                segment.AddChunk(t0, t1, track, dbus.Int32(i + 1), name, "")
                how = "path"
            else:
                with open(name, "rb") as f:
                    segment.AddChunkFd(t0, t1, track, dbus.Int32(i + 1), dbus.types.UnixFd(f), "")
                how = "fd"
            print("chunk", track, i + 1, "by", how, flush=True)
            sent.append({"track": track, "index": i + 1, "start": t0, "stop": t1, "size": len(body),
                         "body": body.decode()})
    segment.StopSegment("20240201T000004.000Z")
    print("stopped", seg_path, flush=True)
    print(json.dumps(sent), flush=True)


if __name__ == "__main__":
    main()
