"""The command line of the real binary: texts, streams and exit codes."""
import os
import shutil
import subprocess
import time

import pytest

from cli_util import (GUARD_MESSAGE, ROOT_USAGE, SERVE_HELP, SERVE_USAGE, VERSION_USAGE,
                      root_help_head_ok, run)
from conftest import WICKLITE_EXE, WINDOWS


def root_help(out):
    return root_help_head_ok(out) and out.endswith("\n\n" + ROOT_USAGE)


@pytest.mark.parametrize("args", [[], [""], ["", ""], ["--help"], ["-h"], ["-h", "serve"], ["help"]])
def test_root_help(wicklite_bin, args):
    rc, out, err = run(wicklite_bin, *args)
    assert (rc, err) == (0, "")
    assert root_help(out), out


@pytest.mark.parametrize("args", [["serve", "--help"], ["serve", "-h"], ["help", "serve"],
                                  ["serve", "-r", "--help", "x"]])
def test_serve_help(wicklite_bin, args):
    assert run(wicklite_bin, *args) == (0, SERVE_HELP, "")


@pytest.mark.parametrize("args", [["version"], ["version", "a", "b"], ["version", "--", "--bindto"]])
def test_version(wicklite_bin, args):
    assert run(wicklite_bin, *args) == (0, "Velorinth Wickerlight! v3.0.3\n", "")


SERV = 'unknown command "serv" for "wicklite"\n\nDid you mean this?\n\tserve\n'

# (arguments, message, what follows the "Error: " line on standard error)
ERRORS = [
    (["serv"], SERV, "Run 'wicklite --help' for usage.\n"),
    (["nothing"], 'unknown command "nothing" for "wicklite"', "Run 'wicklite --help' for usage.\n"),
    (["--nolog", "serve"], "unknown flag: --nolog", ROOT_USAGE + "\n"),
    (["serve", "--pass"], "flag needs an argument: --pass", SERVE_USAGE + "\n"),
    (["serve", "-p"], "flag needs an argument: 'p' in -p", SERVE_USAGE + "\n"),
    (["serve", "--readonly=maybe"],
     'invalid argument "maybe" for "-r, --readonly" flag: not a boolean (true or false expected)',
     SERVE_USAGE + "\n"),
    (["serve", "-q"], "unknown shorthand flag: 'q' in -q", SERVE_USAGE + "\n"),
    (["serve", "---bindto"], "bad flag syntax: ---bindto", SERVE_USAGE + "\n"),
    (["serve", "--port", "22"], "unknown flag: --port", SERVE_USAGE + "\n"),
    (["version", "--bindto", "x"], "unknown flag: --bindto", VERSION_USAGE + "\n"),
]


@pytest.mark.parametrize("args,msg,tail", ERRORS, ids=[" ".join(e[0]) for e in ERRORS])
def test_errors_go_to_both_streams(wicklite_bin, args, msg, tail):
    rc, out, err = run(wicklite_bin, *args)
    assert rc == 1
    assert out == msg + "\n"
    assert err == "Error: " + msg + "\n" + tail


def test_shell_command_refuses_words(wicklite_bin):
    rc, out, err = run(wicklite_bin, "completion", "bash", "extra")
    msg = 'unknown command "extra" for "wicklite completion bash"'
    assert (rc, out) == (1, msg + "\n")
    assert err.startswith("Error: " + msg + "\nUsage:\n  wicklite completion bash [flags]\n")
    assert err.endswith("disable completion descriptions\n\n")


@pytest.mark.parametrize("args,topic", [(["help", "foo"], "[`foo`]"),
                                        (["help", "a`b", "c"], '["a`b" `c`]')])
def test_unknown_help_topic(wicklite_bin, args, topic):
    assert run(wicklite_bin, *args) == (0, "", "Unknown help topic " + topic + "\n" + ROOT_USAGE)


def test_completion_without_shell_shows_its_help(wicklite_bin):
    rc, out, err = run(wicklite_bin, "completion", "whatever")
    assert (rc, err) == (0, "")
    assert out.startswith("\nGenerate the autocompletion script for wicklite for the specified shell.\n")
    assert "  bash        generate the autocompletion script for bash\n" in out


@pytest.fixture
def bin_on_path(wicklite_bin, tmp_path):
    """A PATH whose first directory holds `wicklite`."""
    d = tmp_path / "bin"
    d.mkdir()
    os.symlink(wicklite_bin, d / "wicklite")
    return str(d) + os.pathsep + os.environ.get("PATH", "")


BASH_DRIVER = r'''
source <(wicklite completion bash) || exit 3
line=$1
COMP_LINE=$line; COMP_POINT=${#line}; COMP_TYPE=9
read -r -a COMP_WORDS <<< "$line"
[[ $line == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
$(complete -p wicklite | sed -n 's/.*-F \([^ ]*\) .*/\1/p') || exit 4
printf '%s\n' "${COMPREPLY[@]}"
'''


@pytest.mark.parametrize("line,want", [
    ("wicklite se", ["serve"]),
    ("wicklite serve --r", ["--readonly"]),
    ("wicklite ", ["completion", "help", "serve", "version"]),
    ("wicklite serve --no", ["--nocolor", "--nolog"]),
    ("wicklite completion f", ["fish"]),
    ("wicklite help v", ["version"]),
])
def test_bash_completion(bin_on_path, line, want):
    p = subprocess.run(["bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "driver", line],
                       capture_output=True, text=True, env={**os.environ, "PATH": bin_on_path}, timeout=30)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split("\n")[:-1] == want


def test_completion_scripts_written_to_stdout(wicklite_bin):
    for shell in ["bash", "zsh", "fish", "powershell"]:
        rc, out, err = run(wicklite_bin, "completion", shell)
        assert (rc, err) == (0, "")
        assert "__complete" in out and "wicklite" in out
        rc, out, err = run(wicklite_bin, "completion", shell, "--no-descriptions")
        assert (rc, err) == (0, "") and "__completeNoDesc" in out


def test_complete_request(wicklite_bin):
    assert run(wicklite_bin, "__complete", "serve", "--r") == (
        0, '--readonly\tSet to "true" to disable uploads\n:4\n', "")
    assert run(wicklite_bin, "__completeNoDesc", "") == (0, "completion\nhelp\nserve\nversion\n:4\n", "")


# The Windows program's parent: a small Windows program that runs the rest of its command line
# as its child and ends with the child's exit code.
LAUNCHER_C = r"""
#include <windows.h>
int main(void) {
  wchar_t *cmd = GetCommandLineW();
  if (*cmd == L'"') {
    for (++cmd; *cmd && *cmd != L'"'; ++cmd) {}
    if (*cmd) ++cmd;
  } else {
    while (*cmd && *cmd != L' ' && *cmd != L'\t') ++cmd;
  }
  while (*cmd == L' ' || *cmd == L'\t') ++cmd;
  STARTUPINFOW si = {sizeof si};
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(NULL, cmd, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return 127;
  DWORD code = 127;
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
"""


def launch_from(tmp_path, parent_name, wicklite_bin, *args):
    """Starts wicklite as the child of a program named parent_name: a copy of /bin/sh, or for
    the Windows program a Windows launcher (its parent must be a Windows process)."""
    parent = tmp_path / parent_name
    if WINDOWS:
        (tmp_path / "launcher.c").write_text(LAUNCHER_C)
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O", "-o", str(tmp_path / "launcher.exe"),
                        str(tmp_path / "launcher.c")], check=True, timeout=120)
        shutil.copy(tmp_path / "launcher.exe", parent)
        cmd = ["wine", str(parent), "Z:" + WICKLITE_EXE.replace("/", "\\"), *args]
    else:
        shutil.copy("/bin/sh", parent)
        # "; exit" keeps the shell alive as the parent instead of replacing itself.
        cmd = [str(parent), "-c", '"$0" "$@"; exit $?', wicklite_bin, *args]
    start = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr, time.monotonic() - start


def test_console_launch_guard(wicklite_bin, tmp_path):
    rc, out, err, elapsed = launch_from(tmp_path, "explorer.exe", wicklite_bin, "version")
    assert (rc, out, err) == (1, "", GUARD_MESSAGE)
    assert elapsed >= 4.5  # the message stays readable for five seconds


@pytest.mark.parametrize("name", ["Explorer.exe", "explorer.exe.old", "explorer"])
def test_console_launch_guard_compares_exactly(wicklite_bin, tmp_path, name):
    rc, out, err, _ = launch_from(tmp_path, name, wicklite_bin, "version")
    assert (rc, out, err) == (0, "Velorinth Wickerlight! v3.0.3\n", "")


@pytest.mark.parametrize("line,want", [
    ("wicklite se", ["serve\tStarts the SFTP server"]),
    ("wicklite serve --r", ['--readonly\tSet to "true" to disable uploads']),
    ("wicklite completion p", ["powershell\tgenerate the autocompletion script for powershell"]),
])
def test_fish_completion(bin_on_path, line, want):
    p = subprocess.run(["fish", "--no-config", "-c", "wicklite completion fish | source; complete -C$argv[1]", line],
                       capture_output=True, text=True, env={**os.environ, "PATH": bin_on_path}, timeout=30)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split("\n")[:-1] == want


# The zsh script's own logic, with the completion system's display functions replaced by
# stand-ins that print what they are given.
ZSH_DRIVER = r'''
compdef() { : }
_describe() { print -rl -- "${(@P)4}" }
_files() { print -r -- "<files>" }
source <(wicklite completion zsh) || exit 3
words=("${(@z)1}")
[[ $1 == *" " ]] && words+=("")
CURRENT=${#words}
__wicklite_complete
'''


@pytest.mark.parametrize("line,want", [
    ("wicklite se", ["serve:Starts the SFTP server"]),
    ("wicklite serve --r", ['--readonly:Set to "true" to disable uploads']),
    ("wicklite serve --dir ", ["<files>"]),
    ("wicklite serve x", []),
])
def test_zsh_completion(bin_on_path, line, want):
    p = subprocess.run(["zsh", "-f", "-c", ZSH_DRIVER, "driver", line],
                       capture_output=True, text=True, env={**os.environ, "PATH": bin_on_path}, timeout=30)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split("\n")[:-1] == want
