#!/usr/bin/env python3
"""Writes a man page (section 1 or 8) from a program's --help text.

The help texts are written in man-page form: upper-case section headings at
the start of a line, indented bodies. Usage: help2roff.py PROGRAM NAME SECTION OUT
"""
import os
import re
import subprocess
import sys
import tempfile


def help_text(program):
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, TAVRIK_ROOT=root, TAVRIK_UI="none", TAVRIK_EVENT_SYSLOG="0")
        env.pop("DISPLAY", None)
        try:
            done = subprocess.run([program, "--help"], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            return ""
        return done.stdout if done.stdout.strip() else done.stderr


def escape(line):
    line = line.replace("\\", "\\e")
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def main():
    program, name, section, out = sys.argv[1:5]
    text = help_text(program)
    lines = [f'.TH {name.upper()} {section} "" "tavrik-auth" "Token passcode authentication"']
    if not re.search(r"^NAME$", text, re.M):
        lines += [".SH NAME", f"{name} \\- part of the token passcode authentication system", ".SH DESCRIPTION", ".nf"]
        lines += [escape(l) for l in (text.strip() or f"Run {name} --help.").splitlines()]
        lines.append(".fi")
    else:
        open_block = False
        for raw in text.splitlines():
            if re.fullmatch(r"[A-Z][A-Z -]*", raw.strip()) and not raw.startswith(" "):
                if open_block:
                    lines.append(".fi")
                lines += [f".SH {raw.strip()}", ".nf"]
                open_block = True
            else:
                if not open_block:
                    lines.append(".nf")
                    open_block = True
                lines.append(escape(raw[4:] if raw.startswith("    ") else raw))
        if open_block:
            lines.append(".fi")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
