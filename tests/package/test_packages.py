"""Checks of the downloads in dist/ that scripts/package.sh makes.

The Windows zip: its files, CRLF text for Notepad, licence texts with the right content, the
manual as the same text as the .deb's manual page, and its wicklite.exe running under Wine.
The Debian package: control fields, a Depends line that covers every shared library the
program loads, its file list, a manual page that describes every command and option the
program's help shows, and an `apt-get install` into this system after which `wicklite` runs,
`man wicklite` shows its page, and bash, zsh and fish find its completions (removed again at
the end; skipped when not root or when wicklite is already installed here). lintian and
hardening-check, and the comparison of two builds, are run by `scripts/package.sh --check`.

    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/package   (or scripts/package.sh --check)
"""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DIST = Path(os.environ.get("WICKLITE_DIST", ROOT / "dist"))
VERSION = re.search(r'kVersion = "([^"]+)"', (ROOT / "src/cmd/identity.h").read_text()).group(1)
VERSION_LINE = f"Velorinth Wickerlight! v{VERSION}\n"
ZIP = DIST / f"wicklite-{VERSION}-win64.zip"
DEB = DIST / f"wicklite_{VERSION}_amd64.deb"
TOP = f"wicklite-{VERSION}-win64/"


def run(cmd, **kw):
    kw.setdefault("timeout", 120)
    return subprocess.run(cmd, capture_output=True, text=True, check=False, **kw)


def need(path):
    if not path.is_file():
        pytest.fail(f"{path} is missing: run scripts/package.sh first")
    return path


# --- The Windows zip ------------------------------------------------------------------------

# Text files of the zip and a phrase each must contain.
ZIP_TEXTS = [
    ("README-windows.txt", "Windows Defender Firewall"),
    ("licenses/OpenSSL.txt", "Apache License"),
    ("licenses/mingw-w64-runtime-and-winpthreads.txt", "winpthreads"),
    ("licenses/gcc-libstdc++-and-libgcc.txt", "GCC RUNTIME LIBRARY EXCEPTION"),
    ("licenses/wicklite.txt", "LICENSED FOR PERSONAL USE"),
    ("wicklite-manual.txt", "EXIT STATUS"),
]


@pytest.fixture(scope="module")
def zip_members():
    with zipfile.ZipFile(need(ZIP)) as z:
        return {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}


def test_zip_holds_exactly_the_program_readme_and_licences(zip_members):
    want = {TOP + "wicklite.exe"} | {TOP + name for name, _ in ZIP_TEXTS}
    assert set(zip_members) == want


@pytest.mark.parametrize("name,phrase", ZIP_TEXTS, ids=[n for n, _ in ZIP_TEXTS])
def test_zip_text_has_its_content_with_crlf_line_ends(zip_members, name, phrase):
    data = zip_members[TOP + name]
    assert phrase.encode() in data
    assert data.count(b"\n") > 5
    assert data.count(b"\n") == data.count(b"\r\n"), "a line ends without CR"
    if name == "README-windows.txt":
        assert VERSION.encode() in data


def test_zip_program_is_64bit_windows_and_runs_under_wine(zip_members, tmp_path):
    exe = zip_members[TOP + "wicklite.exe"]
    assert exe[:2] == b"MZ"
    pe = int.from_bytes(exe[0x3C:0x40], "little")
    assert exe[pe:pe + 4] == b"PE\0\0"
    assert int.from_bytes(exe[pe + 4:pe + 6], "little") == 0x8664  # x86-64
    wine = shutil.which("wine")
    assert wine, "wine is missing: scripts/build-windows.sh installs it"
    (tmp_path / "wicklite.exe").write_bytes(exe)
    cache = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "wicklite"
    env = dict(os.environ, WINEPREFIX=str(cache / "wineprefix-package"), WINEDEBUG="-all")
    try:
        # The first start makes the prefix (about 20 s); later ones take about 2 s.
        out = run([wine, str(tmp_path / "wicklite.exe"), "version"], env=env, timeout=300)
    finally:
        run(["wineserver", "-k"], env=env)
    assert (out.returncode, out.stdout) == (0, VERSION_LINE), out.stderr


# --- The Debian package ---------------------------------------------------------------------

DEB_FILES = {
    "./usr/bin/wicklite",
    "./usr/share/bash-completion/completions/wicklite",
    "./usr/share/zsh/vendor-completions/_wicklite",
    "./usr/share/fish/vendor_completions.d/wicklite.fish",
    "./usr/share/doc/wicklite/copyright",
    "./usr/share/doc/wicklite/changelog.gz",
    "./usr/share/man/man1/wicklite.1.gz",
}


def test_deb_control_fields():
    deb = str(need(DEB))
    fields = dict(zip(("Package", "Version", "Architecture"),
                      run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture"]).stdout.splitlines()))
    assert fields == {"Package": "Package: wicklite", "Version": f"Version: {VERSION}",
                      "Architecture": "Architecture: amd64"}


def test_deb_files_and_modes():
    listing = run(["dpkg-deb", "-c", str(need(DEB))]).stdout.splitlines()
    files = {line.split()[-1]: line.split()[0] for line in listing if not line.startswith("d")}
    assert set(files) == DEB_FILES
    assert files["./usr/bin/wicklite"] == "-rwxr-xr-x"
    for path in DEB_FILES - {"./usr/bin/wicklite"}:
        assert files[path] == "-rw-r--r--", path


def owning_package(path):
    """The installed package that ships the library file at path (under /lib or /usr/lib)."""
    for candidate in (path, "/usr" + path, path.removeprefix("/usr")):
        out = run(["dpkg", "-S", candidate])
        if out.returncode == 0:
            return out.stdout.split(":")[0]
    pytest.fail(f"no installed package ships {path}")


def test_deb_depends_on_the_package_of_every_library_it_loads(tmp_path):
    deb = str(need(DEB))
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    depended = {re.match(r"\s*([a-z0-9.+-]+)", alt).group(1)
                for part in depends.split(",") for alt in part.split("|")}
    assert run(["dpkg-deb", "-x", deb, str(tmp_path)]).returncode == 0
    program = str(tmp_path / "usr/bin/wicklite")
    # The libraries the program names itself, where the loader finds them.
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", program]).stdout)
    found = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", program]).stdout, re.M))
    assert "libcrypto.so.3" in needed
    owners = {lib: owning_package(found[lib]) for lib in needed}
    missing = {lib: pkg for lib, pkg in owners.items() if pkg not in depended}
    assert not missing, f"Depends: {depends.strip()}"


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    """The .deb's files, unpacked."""
    where = tmp_path_factory.mktemp("deb")
    assert run(["dpkg-deb", "-x", str(need(DEB)), str(where)]).returncode == 0
    return where


def render_manual(page):
    """The manual page as plain text, the way the zip carries it."""
    out = run(["groff", "-man", "-Tascii", "-P-cbou", str(page)], env=dict(os.environ, LC_ALL="C.UTF-8"))
    assert out.returncode == 0, out.stderr
    return out.stdout


def words(text):
    return " ".join(text.split())


def test_manual_page_describes_every_command_and_option_of_the_help(unpacked, tmp_path):
    page = tmp_path / "wicklite.1"
    page.write_bytes(gzip.decompress((unpacked / "usr/share/man/man1/wicklite.1.gz").read_bytes()))
    manual = words(render_manual(page)).lower()
    program = str(unpacked / "usr/bin/wicklite")
    # "  name   short description" under "Available Commands:".
    root_help = run([program, "help"]).stdout
    commands = re.findall(r"^  (\S+) +(\S.*)$", root_help.split("Available Commands:")[1].split("Flags:")[0], re.M)
    assert {name for name, _ in commands} == {"completion", "help", "serve", "version"}
    for name, description in commands:
        assert name in manual and description.lower() in manual, (name, description)
    # "  -b, --bindto string   IP:Port to bind to (default "0.0.0.0:22")": the letter, the
    # name, and the help text with its default, as the program shows them.
    serve_help = run([program, "help", "serve"]).stdout
    options = re.findall(r"^  (?:(-\w), )? *(--[\w-]+)(?: string)? +(\S.*)$", serve_help, re.M)
    assert len(options) == 8, serve_help
    for letter, name, text in options:
        assert (f"{letter}, {name}" if letter else name) in manual, name
        assert words(text).lower() in manual, text


def test_zip_manual_is_the_text_of_the_deb_manual_page(zip_members, unpacked, tmp_path):
    page = tmp_path / "wicklite.1"
    page.write_bytes(gzip.decompress((unpacked / "usr/share/man/man1/wicklite.1.gz").read_bytes()))
    text = zip_members[TOP + "wicklite-manual.txt"].decode("ascii")
    assert words(text) == words(render_manual(page))
    assert max(len(line) for line in text.splitlines()) <= 80


@pytest.fixture(scope="module")
def installed():
    """The package installed with apt into this system, removed again afterwards."""
    deb = need(DEB)
    if os.geteuid() != 0:
        pytest.skip("installing the package needs root")
    if run(["dpkg-query", "-W", "-f=${Status}", "wicklite"]).stdout.startswith("install ok"):
        pytest.skip("wicklite is already installed on this system; not touching it")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    out = run(["apt-get", "install", "-y", "-qq", str(deb)], env=env, timeout=600)
    try:
        assert out.returncode == 0, out.stdout + out.stderr
        yield
    finally:
        run(["apt-get", "remove", "-y", "-qq", "--purge", "wicklite"], env=env, timeout=600)


# Each shell finds the installed completion script on its own and completes with it.
SHELL_CASES = [
    ("bash", ["bash", "--norc", "-c",
              'source /usr/share/bash-completion/completions/wicklite\n'
              'fn=$(complete -p wicklite | sed -n "s/.*-F \\([^ ]*\\) .*/\\1/p")\n'
              'COMP_LINE="wicklite se"; COMP_POINT=${#COMP_LINE}; "$fn"\n'
              'printf "%s\\n" "${COMPREPLY[@]}"'], "serve"),
    ("zsh", ["zsh", "-f", "-c", 'autoload -Uz compinit && compinit -u -D && print -r -- ${_comps[wicklite]}'],
     "_wicklite"),
    ("fish", ["fish", "-c", 'complete -C "wicklite se"'], "serve"),
]


def test_installed_program_runs_from_the_path(installed):
    assert shutil.which("wicklite") == "/usr/bin/wicklite"
    out = run(["wicklite", "version"])
    assert (out.returncode, out.stdout) == (0, VERSION_LINE), out.stderr


def test_installed_manual_page_is_found_by_man(installed):
    assert run(["man", "-w", "wicklite"]).stdout.strip() == "/usr/share/man/man1/wicklite.1.gz"
    out = run(["man", "wicklite"], env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
    assert "wicklite - small single-user SFTP server" in out.stdout, out.stderr


@pytest.mark.parametrize("shell,cmd,want", SHELL_CASES, ids=[c[0] for c in SHELL_CASES])
def test_installed_completion_is_found_by_its_shell(installed, shell, cmd, want):
    with tempfile.TemporaryDirectory() as home:
        # An empty home and working directory: no user configuration, no file names to offer.
        out = run(cmd, cwd=home, env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, XDG_DATA_HOME=home))
    assert want in out.stdout.split(), (out.stdout, out.stderr)
