#!/usr/bin/python3
"""Stand-in for the outside endpoint server: serves oxi.endpoint.EndpointDevice on
127.0.0.1 with canned replies, for the diagnostic client's tests and for trying
the client by hand.

It decodes requests with Python bindings generated from the project's own schema
files (the build writes them to --stubs), so it shares no generated code with
the C++ client.

  endpoint_server.py --stubs DIR --port-file FILE --log FILE [--config FILE]

The chosen port is written to --port-file once the server is listening. Each
request is appended to --log as one JSON line {"method": ..., "request": ...}.
The --config file is JSON: {"errors": {"<Method>": {"code": "NOT_FOUND",
"message": "slot 4 not found"}}} makes those methods fail with that status.
"""

import argparse
import json
import os
import signal
import sys
import threading
from concurrent import futures


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stubs", required=True, help="directory of the generated Python bindings")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--config")
    return parser.parse_args()


def main():
    args = parse_args()
    sys.path.insert(0, args.stubs)

    import grpc
    from google.protobuf import json_format
    from oxi.endpoint import device_info_pb2 as device
    from oxi.endpoint import endpoint_device_pb2_grpc as service
    from oxi.endpoint import filter_pb2 as flt
    from oxi.endpoint import filter_slot_info_pb2 as slot_info
    from oxi.endpoint import gain_info_pb2 as gain
    from oxi.endpoint import mic_info_pb2 as mic
    from oxi.endpoint import section_info_pb2 as section
    from oxi.endpoint import speaker_info_pb2 as speaker
    from oxi.endpoint import stimuli_pb2 as stimuli
    from oxi.endpoint import streaming_info_pb2 as streaming
    from oxi.endpoint import utility_messages_pb2 as util

    errors = {}
    if args.config:
        with open(args.config) as f:
            errors = json.load(f).get("errors", {})

    def rich_device_info():
        info = device.DeviceInfo(
            manufacturer="Stand-in", name="bench", model_name="S1",
            unique_device_identifier="00000000-0000-0000-0000-000000000001",
            num_speakers=2, num_mics=1, num_filter_slots=8, system_name="sim")
        version = info.versions.add(name="dsp", version_string="1.2.3", scm_version="abc")
        version.semver.major_version = 1
        version.semver.minor_version = 2
        version.semver.patch_version = 3
        version.extra["build"] = "7"
        info.speaker_alignment_info.gain_max_db = 6.0
        info.speaker_alignment_info.gain_is_analog = True
        info.speaker_limitations.phase_correction_disabled.speaker_indices.extend([0, 1])
        group = info.speaker_limitations.colocation_groups.add()
        group.speaker_roles[0] = device.SpeakerLimitations.ColocationGroup.TIMING_REFERENCE
        group.speaker_roles[1] = device.SpeakerLimitations.ColocationGroup.NON_TIMING_REFERENCE
        return info

    def rich_speaker_info():
        info = speaker.SpeakerInfo(name="front left", type=speaker.FULLRANGE_SPEAKER,
                                   label=speaker.SPKR_FRONT_LEFT, cutoffLow=40.0)
        info.key_values["room"] = "lab"
        info.associated_input.i = 2
        info.overlapping_speaker_indices.extend([1, 3])
        return info

    # Method: (response factory). Requests are typed by the generated servicer.
    replies = {
        "GetDeviceInfo": rich_device_info,
        "GetStreamingInfo": streaming.StreamingInfo,
        "GetStimuliInfo": stimuli.StimuliInfo,
        "GetSpeakerGainInfo": gain.GainInfo,
        "GetMicGainInfo": gain.GainInfo,
        "GetStimuliGainInfo": gain.GainInfo,
        "GetActiveSlot": util.Index,
        "GetMicInfo": mic.MicInfo,
        "GetSpeakerInfo": rich_speaker_info,
        "GetPeriodicSweepInfo": stimuli.PeriodicSweepInfo,
        "GetPinkNoiseInfo": stimuli.PinkNoiseInfo,
        "GetMLSInfo": stimuli.MLSInfo,
        "GetLogSweepInfo": stimuli.LogSweepInfo,
        "GetSlotInfo": slot_info.SlotInfo,
        "GetFilterInputInfo": section.FilterChannelInfo,
        "GetIIRInfo": flt.IIRInfo,
        "GetFIIRInfo": flt.FIIRInfo,
        "GetFIRInfo": flt.FIRInfo,
        "GetDRFIRInfo": flt.DRFIRInfo,
        "GetDelayGainInfo": flt.DelayGainInfo,
        "SetActiveSlot": util.Void,
        "DeleteSlot": util.Void,
        "GetCellInfo": slot_info.CellInfo,
        "GetFilterInfo": util.FilterInfo,
    }

    log_lock = threading.Lock()

    def handler(name, make_reply):
        def handle(self, request, context):
            record = {
                "method": name,
                "request": json_format.MessageToDict(
                    request, preserving_proto_field_name=True,
                    including_default_value_fields=True),
            }
            with log_lock, open(args.log, "a") as log:
                log.write(json.dumps(record) + "\n")
            if name in errors:
                error = errors[name]
                context.abort(grpc.StatusCode[error["code"]], error.get("message", ""))
            return make_reply()
        return handle

    methods = {name: handler(name, make) for name, make in replies.items()}
    Servicer = type("StandInEndpointDevice", (service.EndpointDeviceServicer,), methods)

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    service.add_EndpointDeviceServicer_to_server(Servicer(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    if port == 0:
        sys.exit("cannot bind 127.0.0.1")
    server.start()

    temp = args.port_file + ".tmp"
    with open(temp, "w") as f:
        f.write(str(port))
    os.replace(temp, args.port_file)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    server.stop(grace=None)


if __name__ == "__main__":
    main()
