#!/usr/bin/env python3
"""The ACL section of one monitor's on-air tally, for facility/kelatmn.acl.

    tally-acl.py MONITOR --channels FILE     the channels of a channels file
    tally-acl.py MONITOR LABEL...            channels named directly (a --louth channel
                                             is labelled with its host:port)

Prints "user MONITOR" and a write line for the tally's connection status and for the
event source of every list (1 to 16) of every channel: the ids are the same
name-based UUIDs the monitor publishes under (PlaylistMonitor/README.md, "On-air tally")."""
import sys
import uuid


def topic_safe(name):
    out = "".join("_" if c in "/+#" or ord(c) < 0x20 or ord(c) == 0x7F else c for c in name)
    return out or "_"


def labels_of(path):
    labels = []
    with open(path, encoding="utf-8") as f:
        for raw in f:
            # As the monitor reads it: the last word is the address, the rest the label.
            line = raw.strip(" \t\r\n")
            if not line or line.startswith("#"):
                continue
            cut = max(line.rfind(" "), line.rfind("\t"))
            labels.append(line if cut < 0 else line[:cut].strip(" \t"))
    return labels


def main(argv):
    if len(argv) < 3 or argv[1].startswith("-"):
        sys.exit(__doc__)
    monitor = argv[1]
    if argv[2] == "--channels":
        if len(argv) != 4:
            sys.exit(__doc__)
        labels = labels_of(argv[3])
    else:
        labels = argv[2:]
    mid = uuid.uuid5(uuid.NAMESPACE_URL, "kelatmn/v1/" + topic_safe(monitor))
    print("user %s" % monitor)
    print("topic write x-nmos/events/1.0/connections/%s" % mid)
    for label in labels:
        for lst in range(1, 17):
            print("topic write x-nmos/events/1.0/sources/%s" % uuid.uuid5(mid, "%s/%d" % (topic_safe(label), lst)))


if __name__ == "__main__":
    main(sys.argv)
