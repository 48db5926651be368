#!/usr/bin/python3
"""Hands one outside text to the running kelv-ingest on the bus in DBUS_SYSTEM_BUS_ADDRESS the way a
recorder does, in the argument named by WHAT, and prints "done" (a refused call is an answer too).

  outside_text.py WHAT TEXTFILE TAG [DESTINATION]

WHAT: recording (the recording id), segment (the segment id), starttime, metadata (a metadata key
and value of the segment), track (a track's id, type and a metadata value). TAG names the
recording of the call, so that no call reuses the segment of an earlier one. WHAT chunk sends no
text at all but one small chunk of the track "errtext" (which a store peer answers with its error
text), so that the destination uploads once. With DESTINATION the recording is made for that
destination.
"""
import sys

import dbus

SERVICE = "com.quarn.kelv.ingest"
PATH = "/com/quarn/kelv/ingest"
START = "20240131T235956.000Z"


def main():
    # newline="": a CR stays a CR.
    what, tag = sys.argv[1], sys.argv[3]
    destination = sys.argv[4] if len(sys.argv) > 4 else None
    text = "" if what == "chunk" else open(sys.argv[2], encoding="utf-8", newline="").read()
    bus = dbus.SystemBus()
    ingest = dbus.Interface(bus.get_object(SERVICE, PATH, introspect=False), "com.quarn.kelv.ingest1")
    try:
        if what == "recording":
            ingest.CreateRecording(text, dbus.Int32(24))
            return
        rec_id = "cam/" + what + "/" + tag
        if destination:
            rec_path = ingest.CreateRecordingWithDestination(destination, rec_id, dbus.Int32(24))
        else:
            rec_path = ingest.CreateRecording(rec_id, dbus.Int32(24))
        recording = dbus.Interface(bus.get_object(SERVICE, rec_path, introspect=False),
                                   "com.quarn.kelv.ingest.recording1")
        track_id = "errtext" if what == "chunk" else "video"
        track = (track_id, "1", "video/h264", dbus.Int64(2000), True, dbus.Dictionary({}, signature="ss"))
        if what == "track":
            track = (text, text, text, dbus.Int64(2000), True, dbus.Dictionary({text: text}, signature="ss"))
        tracks = dbus.Array([dbus.Struct(track)], signature="(sssxba{ss})")
        metadata = dbus.Dictionary({text: text} if what == "metadata" else {}, signature="ss")
        # A renewal of the destination's credentials may hold a call for long.
        seg_path = recording.StartNewSegmentWithTracks(text if what == "segment" else "seg",
                                                       text if what == "starttime" else START, "cam",
                                                       metadata, tracks, timeout=300)
        if what == "chunk":
            chunk = sys.argv[2] + ".chunk"
            with open(chunk, "wb") as f:
                f.write(b"chunk " * 10)
            segment = dbus.Interface(bus.get_object(SERVICE, seg_path, introspect=False),
                                     "com.quarn.kelv.ingest.segment1")
            segment.AddChunk(START, "20240131T235958.000Z", track_id, dbus.Int32(1), chunk, "",
                             timeout=300)
    except dbus.exceptions.DBusException as e:
        print("refused", e.get_dbus_name(), flush=True)
    finally:
        print("done", flush=True)


if __name__ == "__main__":
    main()
