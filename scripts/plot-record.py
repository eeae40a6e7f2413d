#!/usr/bin/env python3
"""Turns a hapsim record (CSV, one row per force packet) into a PNG of force and position over time.

usage: scripts/plot-record.py RECORD.csv [OUT.png]

The record's columns are time, force0 .. forceN-1, position0 .. positionN-1 (metric units of the
device's axis records), buttons and command. Rows of events that change the motors (watchdog-stop,
fault ..., host-closed, command-exit N, command-signal N) are marked in red. OUT.png defaults to the record's name with .png.
Needs Debian's python3-matplotlib.
"""
import csv
import os
import sys


def read_record(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    if not rows or not rows[0] or rows[0][0] != "time":
        raise ValueError(f"{path}: not a hapsim record (no 'time' header)")
    header, body = rows[0], [r for r in rows[1:] if len(r) == len(rows[0])]
    columns = {name: [] for name in header}
    for row in body:
        for name, value in zip(header, row):
            columns[name].append(value)
    numeric = lambda name: [float(v) for v in columns[name]]
    forces = [n for n in header if n.startswith("force")]
    positions = [n for n in header if n.startswith("position")]
    return {
        "time": numeric("time"),
        "forces": {n: numeric(n) for n in forces},
        "positions": {n: numeric(n) for n in positions},
        "commands": [(float(t), c) for t, c in zip(columns["time"], columns.get("command", [])) if c],
    }


def label_levels(times, span, levels=4):
    """The step of each event label: a label closer than 3% of the plot's span to one already
    placed moves one step (one label's width) aside, so that labels of events close together
    stand side by side instead of over one another."""
    gap = span * 0.03
    placed = []  # (time, level) of the labels so far
    out = []
    for t in times:
        taken = {level for (u, level) in placed if abs(t - u) < gap}
        level = next((k for k in range(levels) if k not in taken), len(out) % levels)
        placed.append((t, level))
        out.append(level)
    return out


def plot(record, title, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(10, 6))
    for name, values in record["forces"].items():
        top.plot(record["time"], values, label=name.replace("force", "axis "))
    for name, values in record["positions"].items():
        bottom.plot(record["time"], values, label=name.replace("position", "axis "))
    times = record["time"]
    span = (max(times) - min(times)) if times else 1.0
    commands = record["commands"]
    for (t, command), level in zip(commands, label_levels([t for t, _ in commands], span or 1.0)):
        stop = command.startswith(("watchdog-stop", "command-", "fault", "host-closed"))
        colour = "tab:red" if stop else "grey"
        top.axvline(t, color=colour, linewidth=0.5, linestyle=":")
        top.annotate(command, (t, 1), xycoords=("data", "axes fraction"), xytext=(8 * level, 0),
                     textcoords="offset points", rotation=90, fontsize=6, va="top", ha="right",
                     color=colour)
    top.set_ylabel("motor force (metric)")
    bottom.set_ylabel("position (metric)")
    bottom.set_xlabel("time (s)")
    top.set_title(title)
    for ax in (top, bottom):
        ax.grid(True, alpha=0.3)
        if ax.lines:
            ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    plt.close(fig)


def main(argv):
    if len(argv) not in (2, 3) or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if len(argv) not in (2, 3) else sys.stdout)
        return 0 if len(argv) == 2 else 2
    source = argv[1]
    out = argv[2] if len(argv) == 3 else os.path.splitext(source)[0] + ".png"
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("plot-record.py: needs matplotlib (Debian: apt-get install python3-matplotlib)", file=sys.stderr)
        return 3
    try:
        record = read_record(source)
    except (OSError, ValueError) as e:
        print(f"plot-record.py: {e}", file=sys.stderr)
        return 1
    plot(record, os.path.basename(source), out)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
