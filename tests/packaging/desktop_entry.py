#!/usr/bin/python3
"""desktop_entry.py [--staged] ENTRY PROGRAM [ARG...]

Checks a desktop entry the way a desktop reads it: desktop-file-validate
accepts it, GLib's GDesktopAppInfo loads it (GLib drops an entry whose
TryExec or Exec program it cannot find, so PROGRAM must exist; --staged skips
this for an install into a DESTDIR), and its Exec key, unescaped and split as
GLib does, is exactly PROGRAM followed by the ARGs. Prints one line per
problem; exit status 1 when there is any.

Run with /usr/bin/python3 (python3-gi); needs desktop-file-utils.
"""

import os
import subprocess
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

GROUP = "Desktop Entry"


def keys(path):
    """The main group's keys, localised ones under their full name
    ("Name[ru]"), with string escapes resolved."""
    keyfile = GLib.KeyFile()
    keyfile.load_from_file(path, GLib.KeyFileFlags.KEEP_TRANSLATIONS)
    names, _ = keyfile.get_keys(GROUP)
    out = {}
    for name in names:
        if "[" in name:
            base, locale = name[:-1].split("[", 1)
            out[name] = keyfile.get_locale_string(GROUP, base, locale)
        else:
            out[name] = keyfile.get_string(GROUP, name)
    return out


def exec_argv(path):
    """The command line of the Exec key, as GLib splits it."""
    ok, argv = GLib.shell_parse_argv(keys(path)["Exec"])
    return list(argv) if ok else None


def problems(path, program, args=(), staged=False):
    if not os.path.isfile(path):
        return ["no desktop entry at %s" % path]
    found = []
    validate = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
    if validate.returncode != 0 or validate.stdout.strip():
        found.append("desktop-file-validate: " + (validate.stdout + validate.stderr).strip())
    if not staged:
        try:
            info = Gio.DesktopAppInfo.new_from_filename(path)
        except TypeError:  # PyGObject's answer to a NULL from the constructor
            info = None
        if info is None:
            found.append("GLib does not load %s (TryExec or the Exec program not found?)" % path)
    try:
        argv = exec_argv(path)
    except (GLib.Error, KeyError) as e:
        argv = None
        found.append("no usable Exec key in %s: %s" % (path, e))
    if argv is not None and argv != [program, *args]:
        found.append("Exec of %s runs %r, expected %r" % (path, argv, [program, *args]))
    return found


def main(argv):
    staged = argv[1:2] == ["--staged"]
    if staged:
        argv = argv[:1] + argv[2:]
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    found = problems(argv[1], argv[2], argv[3:], staged)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
