#!/usr/bin/env python3
"""Runs the commands of README.md, docs/*.md and the man pages' examples as written.

Each document gets a scratch folder of its own: the source tree's top level linked in,
`build` leading to the build this runs for, the few files the examples read (photos/,
key.txt, backup.tar.zel, ...), HOME there and the built programs first on the PATH, as
if installed. The environment holds no key setting: a command that needs one must say
so itself. A shell block runs in one bash (set -e, pipefail), so that its `export`s
reach the lines below; a document's Python blocks run one after another in one
interpreter, the way a reader types them. A command that needs root, FUSE, Wine or the
network, or that takes minutes (a build, the packages, the suite itself), is skipped
and the reason printed, and so are the lines of its block below it, which may need
what it would have made; so is a block after `<!-- not run: REASON -->`. A man page's C
example is compiled against the library's header.

    doc_commands.py SOURCE BUILD [--list]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

KEY = "0011223344556677"
NEW_KEY = "8899aabbccddeeff"

# The first rule that matches a command skips it, with its reason. Build steps are
# taken as done: this runs in the build they would make.
SKIPS = [
    (r"\bcmake\s+(-S|--build)\b", "a build step: done by the build this runs in"),
    (r"\b(ctest|zel_tests)\b", "runs the test suite this is part of"),
    (r"\b(sudo|apt-get|apt|dpkg)\s", "needs root: installs into the system"),
    (r"\bcmake\s+--install\b.*--prefix\s+/usr", "needs root: installs into the system"),
    (r"\b(wine|wineboot|wineserver)\b|wine_cases\.sh", "needs Wine"),
    (r"\b(zelfs|fusermount3?)\b", "needs FUSE"),
    (r"s3://|tcp://|https?://|--scheduler\b|\brsync\b", "needs the network"),
    (r"\bcpack\b|check_packages\.sh", "builds the packages: minutes"),
    (r"\bpip\s+install\b", "builds libzel and the module once more: too long for the suite"),
    (r"-max_total_time|run-clang-tidy|\.ci/(run|setup)|zel_circuit_search", "takes minutes"),
    (r"\bpkg-config\b.*\bzel\b", "needs the installed library (the test libzel_installed_consumer builds this way)"),
]

MARKER = re.compile(r"^\s*<!--\s*not run:\s*(.*?)\s*-->\s*$")


def has_venv():
    return subprocess.run(["/usr/bin/python3", "-c", "import ensurepip, venv"], capture_output=True).returncode == 0


# What a command needs of this machine that the documents name as a package to install.
NEEDS = [
    (r"^\s*man\s", lambda: shutil.which("man") is not None, "needs man (Debian: man-db), which is not installed"),
    (r"-m\s+venv\b", has_venv, "needs python3-venv, which is not installed"),
]


def skip_reason(command):
    for pattern, present, reason in NEEDS:
        if re.search(pattern, command) and not present():
            return reason
    if command.lstrip().startswith("man -l "):
        return None  # reading a page needs nothing its program needs
    for pattern, reason in SKIPS:
        if re.search(pattern, command):
            return reason
    return None


def markdown_blocks(text):
    """(line, kind, lines, marker) for each fenced or indented code block."""
    lines = text.split("\n")
    blocks, i = [], 0

    def marker_before(at):
        j = at - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        found = MARKER.match(lines[j]) if j >= 0 else None
        return found.group(1) if found else None

    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            info = line[3:].strip()
            start, i = i, i + 1
            body = []
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            blocks.append((start + 1, info or "sh", body, marker_before(start)))
            i += 1
            continue
        # A man page named in the text is read as the text says.
        for page in re.findall(r"`(man -l [^`]+)`", line):
            blocks.append((i + 1, "sh", [page], None))
        if line.startswith("    ") and line.strip() and (i == 0 or not lines[i - 1].strip()):
            start, body = i, []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            first = body[0]
            kind = "python" if re.match(r"(import |from \S+ import |with )", first) else "sh"
            blocks.append((start + 1, kind, body, marker_before(start)))
            continue
        i += 1
    return blocks


def man_text(line):
    for escape, plain in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", ""), ("\\e", "\\")):
        line = line.replace(escape, plain)
    return line


def man_blocks(text):
    """The .nf/.fi blocks of the EXAMPLES section: shell lines, or C where they include."""
    lines = text.split("\n")
    blocks, in_examples, i = [], False, 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH"):
            in_examples = line.split(None, 1)[1:] == ["EXAMPLES"]
        elif in_examples and line.startswith((".nf", ".EX")):
            start, i, body = i, i + 1, []
            while i < len(lines) and not lines[i].startswith((".fi", ".EE")):
                body.append(man_text(lines[i]))
                i += 1
            kind = "c" if any(b.startswith("#include") for b in body) else "sh"
            blocks.append((start + 1, kind, body, None))
        i += 1
    return blocks


def shell_commands(body):
    """The block's commands, lines ending in a backslash joined to the next."""
    commands, pending = [], ""
    for line in body:
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        commands.append(pending + line)
        pending = ""
    if pending:
        commands.append(pending)
    return [c for c in commands if c.strip() and not c.lstrip().startswith("#")]


def plan_command(command):
    """(what to run, reason skipped): a chain's build steps are dropped, any other skip
    skips the whole command."""
    parts = command.split(" && ")
    kept = []
    for part in parts:
        reason = skip_reason(part)
        if reason is None:
            kept.append(part)
        elif not reason.startswith("a build step"):
            return None, reason
    if not kept:
        return None, skip_reason(parts[0])
    return " && ".join(kept), None


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def encode_to(build, plain_path, coded_path, env):
    subprocess.run([os.path.join(build, "zel"), "e", plain_path, coded_path], check=True,
                   env=dict(env, ZEL_KEY=KEY), stdout=subprocess.DEVNULL)


def tar_of(folder, tar_path):
    with tarfile.open(tar_path, "w") as tar:
        tar.add(folder, arcname=os.path.basename(folder))


def make_scratch(source, build):
    scratch = tempfile.mkdtemp(prefix="zel-doc-")
    for name in os.listdir(source):
        if name == ".git" or name.startswith("build"):
            continue
        os.symlink(os.path.join(source, name), os.path.join(scratch, name))
    os.symlink(build, os.path.join(scratch, "build"))
    env = {
        "PATH": build + ":/usr/bin:/bin",
        "HOME": scratch,
        "LANG": "C.UTF-8",
        "TERM": "dumb",
        "MANPAGER": "cat",
        "PAGER": "cat",
        "PYTHONPATH": os.path.join(build, "python"),
        "PYTHONDONTWRITEBYTECODE": "1",
    }
    s = lambda *p: os.path.join(scratch, *p)
    # What the examples read: a tree of photos, plain files, keys, encoded tars and trees.
    write(s("photos", "2026", "beach.jpg"), bytes(range(256)) * 40)
    write(s("photos", "cat.jpg"), b"not really a photo\n" * 9)
    write(s("src", "main.c"), b"int main(void) { return 0; }\n")
    write(s("data", "one.dat"), b"1" * 100)
    write(s("data", "two.dat"), b"2" * 333)
    write(s("notes.txt"), b"the notes\n")
    write(s("in"), b"plain bytes\n" * 30)
    for name, key in (("key.txt", KEY), ("new.key", NEW_KEY), (".zel-key", KEY)):
        write(s(name), (key + "\n").encode())
    write(s("keys.txt"), (NEW_KEY + "\n" + KEY + "\n").encode())
    work = tempfile.mkdtemp(dir=scratch)
    write(os.path.join(work, "backup", "notes.txt"), b"kept\n")
    write(os.path.join(work, "inside", "one.csv"), b"a,b\n1,2\n")
    tar_of(os.path.join(work, "backup"), os.path.join(work, "backup.tar"))
    tar_of(os.path.join(work, "inside"), os.path.join(work, "archive.tar"))
    encode_to(build, os.path.join(work, "backup.tar"), s("backup.tar.zel"), env)
    encode_to(build, os.path.join(work, "archive.tar"), s("archive.tar.zel"), env)
    for folder in ("old", "archive"):
        os.makedirs(s(folder))
        encode_to(build, s("notes.txt"), s(folder, "notes.txt.zel"), env)
    shutil.rmtree(work)
    return scratch, env


def run_shell(body, scratch, env, where, report):
    lines, after = [], None
    for command in shell_commands(body):
        run, reason = plan_command(command)
        reason = reason or after
        if reason and not reason.startswith("a build step"):
            after = "follows one skipped, " + reason.removeprefix("follows one skipped, ")
        if reason:
            report.append(f"skipped ({reason}): {where}: {command.strip()}")
            lines.append(": skipped")
        else:
            lines.append(run)
    if all(line == ": skipped" for line in lines):
        return True
    script = "set -eo pipefail\ntrap 'echo \"failed: $BASH_COMMAND\" >&2' ERR\n" + "\n".join(lines) + "\n"
    r = subprocess.run(["bash", "-c", script], cwd=scratch, env=env, capture_output=True, text=True,
                       errors="replace", timeout=120, stdin=subprocess.DEVNULL)
    shown = r.stdout + r.stderr
    if r.returncode != 0 or "@PROJECT_VERSION@" in shown:
        why = f"status {r.returncode}" if r.returncode != 0 else "shows @PROJECT_VERSION@"
        print(f"FAILED ({why}): {where}:\n" + "\n".join("    " + l for l in body) + "\n" + shown[-3000:])
        return False
    report.append(f"ran: {where}")
    return True


PYTHON_RUNNER = r"""
import json, sys, traceback
blocks = json.load(sys.stdin)
names = {"__name__": "__main__"}
for where, text in blocks:
    try:
        exec(compile(text, where, "exec"), names)
    except BaseException:
        print("FAILED: " + where + ":\n" + text, file=sys.stderr)
        traceback.print_exc()
        sys.exit(1)
"""


def run_python(blocks, scratch, env, report):
    kept = []
    for where, body in blocks:
        text = "\n".join(body) + "\n"
        reason = skip_reason(text)
        if reason:
            report.append(f"skipped ({reason}): {where}")
        else:
            kept.append((where, text))
    if not kept:
        return True
    if not os.path.exists(os.path.join(env["PYTHONPATH"], "zel")):
        for where, _ in kept:
            report.append(f"skipped (the build has no Python module): {where}")
        return True
    r = subprocess.run(["/usr/bin/python3", "-c", PYTHON_RUNNER], input=json.dumps(kept), cwd=scratch, env=env,
                       capture_output=True, text=True, errors="replace", timeout=120)
    if r.returncode != 0:
        print(r.stdout + r.stderr[-3000:])
        return False
    report.extend(f"ran: {where}" for where, _ in kept)
    return True


def compile_c(body, source, scratch, where, report):
    compiler = shutil.which("cc")
    if compiler is None:
        report.append(f"skipped (no C compiler): {where}")
        return True
    path = os.path.join(scratch, "example.c")
    write(path, ("\n".join(body) + "\n").encode())
    r = subprocess.run([compiler, "-std=c99", "-Wall", "-Werror", "-c", "-o", os.path.join(scratch, "example.o"),
                        "-I", os.path.join(source, "libzel", "include"), path], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"FAILED (does not compile): {where}:\n" + r.stderr)
        return False
    report.append(f"compiled: {where}")
    return True


def documents(source):
    found = [os.path.join(source, "README.md")]
    found += sorted(os.path.join(source, "docs", n) for n in os.listdir(os.path.join(source, "docs"))
                    if n.endswith(".md"))
    found += sorted(os.path.join(source, "man", n) for n in os.listdir(os.path.join(source, "man"))
                    if re.search(r"\.[1-8]$", n))
    return found


def main(argv):
    listing = "--list" in argv
    args = [a for a in argv if a != "--list"]
    if len(args) != 2:
        print(__doc__.rsplit("\n\n", 1)[1], file=sys.stderr)
        return 2
    source, build = (os.path.abspath(a) for a in args)
    ok, report = True, []
    for path in documents(source):
        name = os.path.relpath(path, source)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        blocks = man_blocks(text) if path.startswith(os.path.join(source, "man")) else markdown_blocks(text)
        if not blocks:
            continue
        if listing:
            for line, kind, body, marker in blocks:
                print(f"{name}:{line} [{kind}{', not run: ' + marker if marker else ''}]")
                print("\n".join("    " + b for b in body))
            continue
        scratch, env = make_scratch(source, build)
        try:
            python_blocks = []
            for line, kind, body, marker in blocks:
                where = f"{name}:{line}"
                if marker:
                    report.append(f"skipped ({marker}): {where}")
                elif kind == "python":
                    python_blocks.append((where, body))
                elif kind == "c":
                    ok &= compile_c(body, source, scratch, where, report)
                elif kind in ("sh", "bash", "shell"):
                    ok &= run_shell(body, scratch, env, where, report)
                else:
                    report.append(f"skipped (a {kind} block): {where}")
            ok &= run_python(python_blocks, scratch, env, report)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    if not listing:
        print("\n".join(report))
        print("all the documents' commands ran as written" if ok else "some documents' commands failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
