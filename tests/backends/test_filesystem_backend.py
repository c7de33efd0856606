"""FilesystemBackend on real files: results, error texts and confinement to the root."""

from __future__ import annotations

from pathlib import Path

import pytest

from orvel.backends.filesystem import (
    EditResult,
    FileInfo,
    FilesystemBackend,
    GrepMatch,
    WriteResult,
)


@pytest.fixture
def root(tmp_path: Path) -> Path:
    """A small project, with a secret beside it that the backend must never reach."""
    root = tmp_path / "root"
    (root / "src" / "pkg").mkdir(parents=True)
    (root / "docs").mkdir()
    (root / "README.md").write_text("# Title\nuse a.b here\n")
    (root / "src" / "main.py").write_text("import os\nprint('a.b')\naxb = 1\n")
    (root / "src" / "pkg" / "util.py").write_text("def f():\n    return 'a.b'\n")
    (root / "docs" / "guide.md").write_text("a.b in docs\n")
    (tmp_path / "secret.txt").write_text("a.b secret\n")
    (tmp_path / "secret_dir").mkdir()
    (tmp_path / "secret_dir" / "key.py").write_text("a.b key\n")
    return root


@pytest.fixture
def backend(root: Path) -> FilesystemBackend:
    return FilesystemBackend(root_dir=root)


def paths(infos: list[FileInfo]) -> list[str]:
    return [info["path"] for info in infos]


# --- read ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("content", "offset", "limit", "expected"),
    [
        ("one\ntwo\nthree\n", 0, 2000, "     1\tone\n     2\ttwo\n     3\tthree"),
        ("one\ntwo\nthree\nfour", 1, 2, "     2\ttwo\n     3\tthree"),
        ("no newline at end", 0, 10, "     1\tno newline at end"),
        ("tab\there\n\nafter blank\n", 0, 10, "     1\ttab\there\n     2\t\n     3\tafter blank"),
        ("", 0, 10, "System reminder: File exists but has empty contents"),
        ("one\ntwo\n", 2, 10, "Error: Line offset 2 exceeds file length (2 lines)"),
        ("x" * 2500 + "\nshort\n", 0, 10, "     1\t" + "x" * 2000 + "\n     2\tshort"),
    ],
    ids=["whole", "window", "no-final-newline", "blank-line", "empty", "offset-past-end", "long-line"],
)
def test_read_numbers_lines_like_cat_n(
    backend: FilesystemBackend, root: Path, content: str, offset: int, limit: int, expected: str
) -> None:
    (root / "f.txt").write_text(content)
    assert backend.read("/f.txt", offset=offset, limit=limit) == expected


def test_read_line_numbers_are_right_aligned_in_six_columns(
    backend: FilesystemBackend, root: Path
) -> None:
    (root / "many.txt").write_text("".join(f"l{i}\n" for i in range(1, 12001)))
    out = backend.read("/many.txt", offset=11998, limit=5)
    assert out == " 11999\tl11999\n 12000\tl12000"


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        ("/missing.py", "Error: File '/missing.py' not found"),
        ("/src", "Error: '/src' is a directory. Use ls to list its contents."),
        ("/bin.dat", "Error: File '/bin.dat' is not a UTF-8 text file"),
    ],
)
def test_read_reports_unreadable_paths(
    backend: FilesystemBackend, root: Path, path: str, expected: str
) -> None:
    (root / "bin.dat").write_bytes(b"\xff\xfe\x00\x01")
    assert backend.read(path) == expected


def test_relative_and_absolute_virtual_paths_name_the_same_file(
    backend: FilesystemBackend,
) -> None:
    assert backend.read("src/main.py") == backend.read("/src/main.py") == backend.read(
        "/src/pkg/../main.py"
    )
    assert backend.read("/src/main.py").startswith("     1\timport os")


# --- write and edit ----------------------------------------------------------------


def test_write_creates_parent_folders_and_reports_virtual_path(
    backend: FilesystemBackend, root: Path
) -> None:
    content = "line 'one'\n\"two\"\n\u00e9t\u00e9 \u2603\n"
    result = backend.write("new/deep/file.py", content)
    assert result == WriteResult(error=None, path="/new/deep/file.py")
    assert (root / "new" / "deep" / "file.py").read_text(encoding="utf-8") == content


def test_write_refuses_an_existing_file_and_leaves_it_alone(
    backend: FilesystemBackend, root: Path
) -> None:
    result = backend.write("/README.md", "overwritten")
    assert result.error == (
        "Cannot write to /README.md because it already exists. "
        "Read and then make an edit, or write to a new path."
    )
    assert result.path is None
    assert (root / "README.md").read_text() == "# Title\nuse a.b here\n"


def test_edit_replaces_a_unique_string_and_keeps_other_bytes(
    backend: FilesystemBackend, root: Path
) -> None:
    (root / "crlf.txt").write_bytes(b"keep\r\nold value\r\nkeep\r\n")
    result = backend.edit("/crlf.txt", "old value", "new value")
    assert result == EditResult(error=None, path="/crlf.txt", occurrences=1)
    assert (root / "crlf.txt").read_bytes() == b"keep\r\nnew value\r\nkeep\r\n"


def test_edit_replace_all_counts_every_replacement(backend: FilesystemBackend, root: Path) -> None:
    (root / "r.py").write_text("x = 1\nx = 2\nx = 3\n")
    result = backend.edit("/r.py", "x =", "y =", replace_all=True)
    assert (result.error, result.path, result.occurrences) == (None, "/r.py", 3)
    assert (root / "r.py").read_text() == "y = 1\ny = 2\ny = 3\n"


@pytest.mark.parametrize(
    ("path", "old", "replace_all", "fragments"),
    [
        ("/r.py", "x =", False, ["appears 3 times", "replace_all=True", "'/r.py'"]),
        ("/r.py", "absent", False, ["String not found", "'absent'", "Read the file"]),
        ("/r.py", "", True, ["old_string is empty"]),
        ("/gone.py", "x", False, ["Error: File '/gone.py' not found"]),
        ("/bin.dat", "x", False, ["Error: File '/bin.dat' is not a UTF-8 text file"]),
    ],
    ids=["not-unique", "not-found", "empty-old", "missing-file", "binary"],
)
def test_edit_refusals_explain_and_change_nothing(
    backend: FilesystemBackend,
    root: Path,
    path: str,
    old: str,
    replace_all: bool,
    fragments: list[str],
) -> None:
    (root / "r.py").write_text("x = 1\nx = 2\nx = 3\n")
    (root / "bin.dat").write_bytes(b"\xffx\xfe")
    result = backend.edit(path, old, "changed", replace_all=replace_all)
    assert result.error is not None and result.error.startswith("Error")
    assert all(fragment in result.error for fragment in fragments), result.error
    assert (result.path, result.occurrences) == (None, None)
    assert (root / "r.py").read_text() == "x = 1\nx = 2\nx = 3\n"
    assert (root / "bin.dat").read_bytes() == b"\xffx\xfe"


# --- ls, glob, grep ----------------------------------------------------------------


def test_ls_lists_sorted_entries_with_folders_marked(backend: FilesystemBackend) -> None:
    assert backend.ls_info("/") == [
        {"path": "/README.md", "is_dir": False},
        {"path": "/docs/", "is_dir": True},
        {"path": "/src/", "is_dir": True},
    ]
    assert paths(backend.ls_info("src")) == ["/src/main.py", "/src/pkg/"]
    assert backend.ls_info("/nowhere") == []


@pytest.mark.parametrize(
    ("pattern", "path", "expected"),
    [
        ("**/*.py", ".", ["/src/main.py", "/src/pkg/util.py"]),
        ("*.md", "/", ["/README.md"]),
        ("*.py", "/src", ["/src/main.py"]),
        ("/src/**/*.py", "/docs", ["/src/main.py", "/src/pkg/util.py"]),
        ("src/*", ".", ["/src/main.py", "/src/pkg/"]),
        ("**/gu?de.md", ".", ["/docs/guide.md"]),
        ("*.rs", ".", []),
    ],
)
def test_glob_matches_relative_to_path(
    backend: FilesystemBackend, pattern: str, path: str, expected: list[str]
) -> None:
    assert paths(backend.glob_info(pattern, path=path)) == expected


def test_grep_is_literal_and_reports_line_numbers(backend: FilesystemBackend) -> None:
    # "a.b" as a regex would also match "axb = 1".
    matches = backend.grep_raw("a.b")
    assert matches == [
        GrepMatch(path="/README.md", line=2, text="use a.b here"),
        GrepMatch(path="/docs/guide.md", line=1, text="a.b in docs"),
        GrepMatch(path="/src/main.py", line=2, text="print('a.b')"),
        GrepMatch(path="/src/pkg/util.py", line=2, text="    return 'a.b'"),
    ]


@pytest.mark.parametrize(
    ("path", "glob", "expected"),
    [
        ("/src", None, ["/src/main.py", "/src/pkg/util.py"]),
        (None, "*.md", ["/README.md", "/docs/guide.md"]),
        ("/", "src/pkg/*.py", ["/src/pkg/util.py"]),
        ("/src", "**/*.py", ["/src/main.py", "/src/pkg/util.py"]),
        ("/src/main.py", None, ["/src/main.py"]),
        ("/src/main.py", "*.md", []),
    ],
)
def test_grep_scopes_by_path_and_glob(
    backend: FilesystemBackend, path: str | None, glob: str | None, expected: list[str]
) -> None:
    matches = backend.grep_raw("a.b", path=path, glob=glob)
    assert isinstance(matches, list)
    assert [m["path"] for m in matches] == expected


def test_grep_skips_binary_and_undecodable_files(backend: FilesystemBackend, root: Path) -> None:
    (root / "blob.bin").write_bytes(b"a.b\x00\x01")
    (root / "latin1.txt").write_bytes("a.b caf\u00e9\n".encode("latin-1"))
    matches = backend.grep_raw("a.b", path="/")
    assert isinstance(matches, list)
    assert {m["path"] for m in matches}.isdisjoint({"/blob.bin", "/latin1.txt"})


def test_grep_missing_path_is_an_error_text(backend: FilesystemBackend) -> None:
    assert backend.grep_raw("x", path="/nope") == "Error: Path '/nope' not found"


# --- confinement ---------------------------------------------------------------------


@pytest.fixture
def escapes(root: Path) -> FilesystemBackend:
    """Symlinks inside the root that point out of it."""
    (root / "leak.txt").symlink_to(root.parent / "secret.txt")
    (root / "leakdir").symlink_to(root.parent / "secret_dir", target_is_directory=True)
    (root / "newleak.txt").symlink_to(root.parent / "created_outside.txt")
    return FilesystemBackend(root_dir=root)


OUTSIDE_PATHS = [
    "../secret.txt",
    "/../secret.txt",
    "src/../../secret.txt",
    "/src/../../root/README.md",
    "/leak.txt",
    "/leakdir/key.py",
]


@pytest.mark.parametrize("path", OUTSIDE_PATHS)
def test_paths_leaving_the_root_are_refused(
    escapes: FilesystemBackend, root: Path, path: str
) -> None:
    refusal = f"Error: Path '{path}' is outside the root directory"
    assert escapes.read(path) == refusal
    assert escapes.edit(path, "a.b", "stolen").error == refusal
    assert escapes.write(path, "x").error == refusal
    assert escapes.grep_raw("a.b", path=path) == refusal
    assert (root.parent / "secret.txt").read_text() == "a.b secret\n"
    assert (root.parent / "secret_dir" / "key.py").read_text() == "a.b key\n"


def test_write_through_dangling_outward_symlink_is_refused(
    escapes: FilesystemBackend, root: Path
) -> None:
    assert escapes.write("/newleak.txt", "x").error is not None
    assert escapes.write("../created_outside.txt", "x").error is not None
    assert not (root.parent / "created_outside.txt").exists()


def test_listings_never_follow_links_out_of_the_root(escapes: FilesystemBackend) -> None:
    assert "/leak.txt" not in paths(escapes.ls_info("/"))
    assert "/leakdir/" not in paths(escapes.ls_info("/"))
    assert escapes.ls_info("/leakdir") == []
    assert escapes.ls_info("..") == []
    assert paths(escapes.glob_info("**/*.py")) == ["/src/main.py", "/src/pkg/util.py"]
    assert escapes.glob_info("../*.txt") == []
    grep = escapes.grep_raw("secret")
    assert grep == []
    assert "key" not in str(escapes.grep_raw("a.b"))


def test_symlinks_within_the_root_are_followed(backend: FilesystemBackend, root: Path) -> None:
    (root / "alias.py").symlink_to(root / "src" / "main.py")
    assert backend.read("/alias.py").startswith("     1\timport os")
    matches = backend.grep_raw("import os")
    assert isinstance(matches, list)
    assert [m["path"] for m in matches] == ["/alias.py", "/src/main.py"]


# --- real paths ----------------------------------------------------------------------


def test_without_virtual_mode_paths_are_real_and_still_confined(root: Path) -> None:
    backend = FilesystemBackend(root_dir=root, virtual_mode=False)
    assert backend.get_cwd() == str(root.resolve())
    main = str(root / "src" / "main.py")
    assert backend.read(main) == backend.read("src/main.py")
    assert paths(backend.glob_info("**/*.py", path=str(root))) == [
        main,
        str(root / "src" / "pkg" / "util.py"),
    ]
    assert backend.write("new.txt", "x").path == str(root / "new.txt")
    outside = str(root.parent / "secret.txt")
    assert backend.read(outside) == f"Error: Path '{outside}' is outside the root directory"


def test_cwd_is_the_root_folder(root: Path) -> None:
    assert FilesystemBackend(root_dir=root).get_cwd() == str(root.resolve())


def test_default_root_is_the_current_directory(root: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(root / "src")
    backend = FilesystemBackend()
    assert backend.get_cwd() == str((root / "src").resolve())
    assert paths(backend.ls_info("/")) == ["/main.py", "/pkg/"]


@pytest.mark.parametrize(
    ("name", "error", "reason"),
    [
        ("missing", FileNotFoundError, "does not exist"),
        ("README.md", NotADirectoryError, "is not a folder"),
        ("README.md/below", FileNotFoundError, "does not exist"),
    ],
)
def test_a_root_that_is_no_folder_is_refused(
    root: Path, name: str, error: type[OSError], reason: str
) -> None:
    # A typo in root_dir must not list as empty and then grow a new tree on the first write.
    with pytest.raises(error, match=reason) as raised:
        FilesystemBackend(root_dir=root / name)
    assert raised.value.filename == str((root / name).resolve())
    assert not (root / "missing").exists()
