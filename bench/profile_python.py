#!/usr/bin/env python3
"""A fixed amount of Python-face dispatch, for profilers.

    profile_python.py MODULE_DIR CASE HANDLERS EVENTS

CASE is one of:
  granted            request_permissions() on this thread (collect with
                     --toggle-collect='*listener_request_permissions*');
  detected, speakers a MeetingDetected / SpeakerChanged report delivered by a
                     native thread through the test seam (collect with
                     --toggle-collect='*handle_report*');
  observer-granted, observer-detected, observer-speakers
                     the pure-Python observer of python_bench.py (run it with
                     EVENTS and with 0, and take the difference);
  floor-granted      the floor's emit() on this thread (MODULE_DIR is then the
                     folder of _quorvel_floor; collect with
                     --toggle-collect=emit);
  floor-detected     the floor's MeetingDetected from a native thread (collect
                     with --toggle-collect=native_main).
The instructions counted divided by EVENTS * HANDLERS are the cost of one
handler call.
"""

from __future__ import annotations

import sys

import python_bench as pb


def main() -> None:
    module_dir, case, handlers, events = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if case.startswith("observer-"):
        run = {
            "observer-granted": pb.granted_observer,
            "observer-detected": pb.detected_observer,
            "observer-speakers": pb.speakers_observer,
        }[case](handlers, events)
        run()
        return
    sys.path.insert(0, module_dir)
    if case.startswith("floor-"):
        import _quorvel_floor as floor

        run = {"floor-granted": pb.granted_floor, "floor-detected": pb.detected_floor}[case]
        run(floor, handlers, events)()
        return
    import quorvel

    if case == "granted":
        pb.granted_module(quorvel, handlers, events)()
        return
    seam = pb.Seam(quorvel.__file__)
    kind = {"detected": pb.DETECTED, "speakers": pb.SPEAKERS}[case]
    pb.injected_module(quorvel, seam, kind, handlers, events)()


if __name__ == "__main__":
    main()
