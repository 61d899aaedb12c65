#!/usr/bin/python3
"""Writes vcam's man page (roff) from the program's own help text.

Usage: make_manpage.py VCAM OUTPUT.1

Runs `VCAM --version`, `VCAM --help` and `VCAM SUBCOMMAND --help` for every subcommand the main
help lists, so that the page says exactly what the built program says.
"""
import re
import subprocess
import sys


def run(vcam, *args):
    return subprocess.run([vcam, *args], check=True, capture_output=True, text=True).stdout


def roff(text):
    """Text made safe for a roff line: backslashes, dashes, and a leading dot or quote."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def parse(help_text):
    """(description, usage, [(section, [(names, text)])], footer lines) of one CLI11 help."""
    lines = help_text.rstrip("\n").split("\n")
    description, usage, sections, footer = [], "", [], []
    i = 0
    while i < len(lines) and not lines[i].startswith("Usage:"):
        description.append(lines[i])
        i += 1
    usage = lines[i][len("Usage: "):] if i < len(lines) else ""
    i += 1
    while i < len(lines):
        line = lines[i]
        if re.match(r"^[A-Z][A-Za-z ]*:$", line):
            entries = []
            sections.append((line[:-1], entries))
        elif line.startswith("  ") and sections and not footer:
            match = re.match(r"^  (\S.*?)(?:\s{2,}(\S.*))?$", line)
            if line.startswith(" " * 20) and entries:  # a description on a line of its own
                names, text = entries[-1]
                entries[-1] = (names, (text + " " + line.strip()).strip())
            elif match:
                entries.append((match.group(1), match.group(2) or ""))
        elif line.strip():
            footer.append(line)
        elif footer:
            footer.append("")
        i += 1
    return " ".join(description).strip(), usage, sections, footer


def write_help(out, help_text, heading):
    description, usage, sections, footer = parse(help_text)
    if heading:
        out.append(f'.SS "{roff(heading)}"')
    out.append(".PP")
    out.append(".B " + roff(usage))
    out.append(".PP")
    out.append(roff(description))
    for name, entries in sections:
        if heading and name == "Subcommands":
            continue
        out.append(".PP")
        out.append(f".I {roff(name)}")
        for names, text in entries:
            out.append(".TP")
            out.append(".B " + roff(names))
            out.append(roff(text) if text else ".")
    if footer:
        out.append(".PP")
        # A laid-out footer (a table of commands) keeps its lines; a sentence is filled.
        laid_out = len(footer) > 1 or footer[0].startswith(" ")
        if laid_out:
            out.append(".nf")
        out.extend(roff(line) if line else "" for line in footer)
        if laid_out:
            out.append(".fi")


def main():
    vcam, output = sys.argv[1], sys.argv[2]
    version = run(vcam, "--version").strip()
    top = run(vcam, "--help")
    description, _, sections, _ = parse(top)
    subcommands = [names for name, entries in sections if name == "Subcommands"
                   for names, _ in entries]
    out = [
        f'.TH VCAM 1 "" "{roff(version)}" "User Commands"',
        ".SH NAME",
        "vcam \\- " + roff(description.removeprefix("vcam: ")),
        ".SH SYNOPSIS",
        ".B vcam",
        ".I SUBCOMMAND",
        "[\\fIOPTIONS\\fR]",
        ".SH DESCRIPTION",
    ]
    write_help(out, top, None)
    out.append(".SH SUBCOMMANDS")
    for sub in subcommands:
        if sub == "help":
            continue
        write_help(out, run(vcam, sub, "--help"), "vcam " + sub)
    out.append(".SH SEE ALSO")
    out.append("The README of the vcam sources, and \\fBvcam help\\fR \\fISUBCOMMAND\\fR.")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
