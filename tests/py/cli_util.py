"""Helpers for the command-line tests: running wicklite and the texts it must show."""
import os
import subprocess

NOTICE_LINES = 12


def run(binary, *args, env=None, timeout=30):
    """Runs binary with args; gives (exit code, stdout, stderr) as text."""
    full_env = dict(os.environ)
    full_env.pop("FORCE_COLOR", None)
    if env:
        full_env.update(env)
    p = subprocess.run([binary, *args], capture_output=True, text=True, env=full_env, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


ROOT_USAGE = (
    "Usage:\n"
    "  wicklite [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  serve       Starts the SFTP server\n"
    "  version     Prints software name and version number\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for wicklite\n"
    "\n"
    'Use "wicklite [command] --help" for more information about a command.\n'
)

SERVE_USAGE = (
    "Usage:\n"
    "  wicklite serve [flags]\n"
    "\n"
    "Flags:\n"
    '  -b, --bindto string   IP:Port to bind to (default "0.0.0.0:22")\n'
    '  -d, --dir string      Directory to serve (default "./")\n'
    "  -h, --help            help for serve\n"
    '      --nocolor         Set to "true" to disable log coloring\n'
    '      --nolog           Set to "true" to disable logging entirely\n'
    "  -p, --pass string     Password\n"
    '  -r, --readonly        Set to "true" to disable uploads\n'
    '  -u, --user string     Username (default "user")\n'
)

SERVE_HELP = "Starts the SFTP server (Velorinth Wickerlight!)\n\n" + SERVE_USAGE

VERSION_USAGE = "Usage:\n  wicklite version [flags]\n\nFlags:\n  -h, --help   help for version\n"

GUARD_MESSAGE = "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n"


def root_help_head_ok(text):
    """Whether text starts with the root's description: name and version, then the notice."""
    lines = text.split("\n")
    if lines[0] != "Velorinth Wickerlight! v3.0.3" or lines[1] != "":
        return False
    notice = lines[2:2 + NOTICE_LINES]
    joined = "\n".join(notice)
    return (len(joined) == 608 and all(45 <= len(l) <= 53 and l == l.upper() for l in notice)
            and lines[2 + NOTICE_LINES] == "")
