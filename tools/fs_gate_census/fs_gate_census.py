#!/usr/bin/env python3
"""File-call census: fails when code outside the gate calls the file system directly without
saying why that call cannot land on a share.

A call inside a share that stopped answering can wait without end, beyond the reach of any
signal. Every call on a user's path therefore goes through platform/bounded_io, which makes it
where it can be abandoned when the path lands on a mount that may stall. This census keeps that
rule at a gate a new caller cannot miss: outside the gate modules below, every direct call of the
file system (the C library's path calls, std::filesystem's operations, file streams, the helpers
of src/files that take a path, and the library calls that open a path) must carry a marker,

    // fs-gate: <reason> <why, in a few words>

at the end of its line or in the comment lines just above it, with one of the reasons in REASONS.
A marker covers that one line only, so a call added later beside a marked one needs its own.

What it cannot see: a call made through a function of ours that does the file call inside
(its own sites are marked where it is written, and their reasons say for which paths they hold),
calls inside a library that takes a descriptor or data we opened, and a C library call written
without "::" in a file that declares a function of that name itself (the code base writes them
with "::"; the unqualified form is taken as ours only there).

Usage: fs_gate_census.py [SRC_DIR]     (--list prints every call with its reason)
"""
import os
import re
import sys

# The gate itself: the bounded calls, and the plain calls they make (in the program where nothing
# can stall, in the helper process elsewhere).
GATE = ("platform/bounded_io/", "files/")

# Files other work is changing now: their sites are reviewed once that work is merged. Until then
# they are reported as warnings, not failures. Keep this empty otherwise.
PENDING_REVIEW = (
    "walk/walker.cpp",
    "platform/spawn/",
)

REASONS = {
    "own": "a path of the program's own: its data folder and what is in it, its temporary, "
           "scratch and runtime files (the instance socket), its own executable, its start-up "
           "entry and the files of its earlier per-user installation",
    "system": "a path of the system or of the desktop session, never a user's document: /proc, "
              "/sys, /dev, /etc, /run, udev's records, the mount table, a block device it names, "
              "the service's fixed root-owned folder, the session's runtime folder, "
              "user-dirs.dirs, the thumbnailer entries and the desktop's thumbnail cache",
    "local": "a user's path the gate has already judged to land on a mount that does not stall "
             "(after bounded_io::goes_through_helper or mount_that_may_stall in the same function, "
             "off every share StallableMounts names, on a drive the drive road admitted as "
             "local); the marker names where that judgement is made",
    "child": "code that runs only in a process the program abandons at a bound or that is not "
             "the program at all (the extraction worker, the elevated one-shot scan, the "
             "privileged service)",
}

# The C library's calls that take a path (or a folder descriptor and a name).
POSIX = ("stat stat64 lstat lstat64 fstatat fstatat64 statx open open64 openat openat2 creat "
         "fopen fopen64 freopen opendir scandir nftw ftw unlink unlinkat rename renameat renameat2 "
         "mkdir mkdirat rmdir access faccessat faccessat2 euidaccess eaccess realpath "
         "canonicalize_file_name readlink readlinkat statfs statvfs truncate chmod fchmodat chown "
         "lchown fchownat utime utimes utimensat futimesat link linkat symlink symlinkat mkfifo "
         "mkfifoat mknod mknodat getxattr lgetxattr setxattr lsetxattr listxattr llistxattr "
         "removexattr lremovexattr name_to_handle_at open_by_handle_at inotify_add_watch fanotify_mark "
         "chdir chroot mkstemp mkostemp mkstemps mkdtemp tmpfile mount umount umount2 remove openat2").split()
# Names too common among our own members to be taken unqualified ("void remove(id)").
QUALIFIED_ONLY = {"remove", "mount"}
# std::filesystem's operations (a path's own methods compute text and do not count).
STD_FS = ("exists status symlink_status directory_iterator recursive_directory_iterator "
          "directory_entry remove remove_all create_directory create_directories rename file_size "
          "last_write_time is_directory is_regular_file is_symlink is_empty is_block_file "
          "is_character_file is_fifo is_socket is_other canonical weakly_canonical copy "
          "copy_file copy_symlink read_symlink space permissions equivalent resize_file "
          "hard_link_count create_symlink create_directory_symlink create_hard_link "
          "relative proximate").split()
STREAMS = "ifstream ofstream fstream basic_ifstream basic_ofstream basic_fstream filebuf basic_filebuf".split()
# The helpers of src/files that touch the path they are given.
FILES = ("open_regular_file read_whole_file is_directory is_real_directory file_meta file_meta_at "
         "ntfs_attributes is_hidden_entry move_without_replacing change_name_case move_in_steps "
         "move_as_planned settle_move create_temp_beside").split()
# Library calls that open or look at a path themselves.
LIBRARY = ("gdk_pixbuf_new_from_file gdk_pixbuf_new_from_file_at_size "
           "gdk_pixbuf_new_from_file_at_scale gdk_pixbuf_get_file_info gdk_pixbuf_save "
           "gdk_pixbuf_savev gdk_pixbuf_animation_new_from_file gtk_image_new_from_file "
           "archive_read_open_filename archive_read_open_filenames archive_write_open_filename "
           "archive_read_disk_open archive_read_disk_open_w sqlite3_open sqlite3_open_v2 "
           "sqlite3_open16 g_key_file_load_from_file g_key_file_save_to_file "
           "g_key_file_load_from_data_dirs g_desktop_app_info_new_from_filename g_dir_open "
           "g_file_get_contents g_file_set_contents g_file_test g_stat g_lstat g_open g_fopen "
           "g_freopen g_creat g_unlink g_remove g_rename g_mkdir g_mkdir_with_parents g_rmdir "
           "g_access g_chdir g_mkdtemp g_file_open_tmp posix_spawn_file_actions_addopen "
           "png_image_begin_read_from_file png_image_write_to_file "
           "cairo_image_surface_create_from_png cairo_surface_write_to_png magic_file").split()
# GIO's calls on a GFile that reach the file system (g_file_new_for_path and the like do not).
GIO_FILE = re.compile(
    r"(?<![\w.>:])(?P<gio>g_file_(?:query_info|query_exists|query_file_type|query_filesystem_info"
    r"|load_contents|load_partial_contents|read|enumerate_children|trash|delete|copy|move"
    r"|make_directory\w*|make_symbolic_link|replace\w*|create\w*|append_to|monitor\w*"
    r"|set_attribute\w*|set_attributes\w*|open_readwrite|measure_disk_usage)(?:_async|_finish)?)\s*\(")
# Member calls of libraries that open a path: qpdf's QPDF::processFile, pugixml's load and save.
MEMBERS = re.compile(r"(?:\.|->)\s*(?P<member>processFile|load_file|save_file)\s*\(")
# The same calls made as raw system calls ("syscall(SYS_openat2, ...)").
SYSCALL = re.compile(r"\bsyscall\s*\(\s*(?:SYS_|__NR_)(?P<sys>" + "|".join(POSIX) + r")\b")

KEYWORDS_BEFORE_CALL = {"return", "co_return", "co_await", "co_yield", "else", "do", "case", "throw",
                        "not", "and", "or", "sizeof", "decltype", "noexcept"}
MARK = re.compile(r"\bfs-gate:\s*(\S+)(?:\s+(\S.*))?")
ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?std\s*::\s*filesystem\s*;")
HIDING = re.compile(r"\busing\s+(?:namespace\s+(?:::)?(?:std::filesystem|(?:sorvik::)?files)\b"
                    r"|(?:::)?std::filesystem::\w+\s*;|(?:sorvik::)?files::\w+\s*;)")
# A name after a type ("bool open(", "DIR* opendir(", "const Stat& stat("; pointers and
# references written against their type, as .clang-format writes them).
DECLARED = re.compile(r"(?:[\w>]\s+|[\w>][*&]\s*)(?P<name>[A-Za-z_]\w*)\s*\(")
# A lambda of ours ("const auto link = [&](int index) {").
LAMBDA = re.compile(r"\bauto\s*&?\s*(?P<name>[A-Za-z_]\w*)\s*=\s*\[")


def strip(text):
    """The text with comments and the contents of string and character literals blanked, line
    breaks kept, so that every line of the result is that line's code."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == '"' and re.search(r"(?:^|[^\w])(?:u8|u|U|L)?R$", text[max(0, i - 3):i]):
            m = re.match(r'"([^(\s]*)\(', text[i:])
            delim = ")" + (m.group(1) if m else "") + '"'
            end = text.find(delim, i + 1)
            end = n if end < 0 else end + len(delim)
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:end - 1]) + '"')
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n and text[j] == c else ""))
            i = j + 1 if j < n and text[j] == c else j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def declared_names(code):
    """Names the code declares or defines as functions (a member `bool open(bool)` of ours)."""
    names = set()
    for m in DECLARED.finditer(code):
        before = code[:m.start("name")].rstrip()
        word = re.search(r"(\w+)$", before)
        if word and word.group(1) in KEYWORDS_BEFORE_CALL:
            continue
        names.add(m.group("name"))
    return names | {m.group("name") for m in LAMBDA.finditer(code)}


def build_call_pattern(aliases):
    fs_prefix = "|".join(["std::filesystem", "::std::filesystem"] + sorted(aliases))
    return re.compile(
        r"(?<![\w.>])(?P<qual>(?:std)?::)(?P<posix>" + "|".join(POSIX) + r")\s*\("
        r"|(?<![\w.>:~])(?P<bare>" + "|".join(n for n in POSIX if n not in QUALIFIED_ONLY) + r")\s*\("
        r"|(?<![\w.>])(?:" + fs_prefix + r")::(?P<stdfs>" + "|".join(STD_FS) + r")\b"
        r"|\bstd::(?P<stream>" + "|".join(STREAMS) + r")\b"
        r"|\bfiles::(?P<files>" + "|".join(FILES) + r")\s*\("
        r"|(?<![\w.>:])(?P<lib>" + "|".join(LIBRARY) + r")\s*\(")


def is_declaration(code, start, name, ours):
    """An unqualified name at `start` is a declaration or a call of a function of ours."""
    if name in ours:
        return True
    before = code[:start].rstrip()
    if not before:
        return False
    word = re.search(r"(\w+)$", before)
    if word:
        return word.group(1) not in KEYWORDS_BEFORE_CALL
    return bool(re.search(r"[\w>][*&]$", before))


def calls_in(line, pattern, ours):
    """The file calls on one line of code: (what, position)."""
    found = []
    for m in pattern.finditer(line):
        if m.group("bare") and is_declaration(line, m.start("bare"), m.group("bare"), ours):
            continue
        if m.group("posix") == "remove" and "begin" in line[m.end():]:
            continue  # std::remove(first, last, value), the algorithm
        found.append(next(v for k, v in m.groupdict().items() if v and k != "qual"))
    for extra in (GIO_FILE, MEMBERS, SYSCALL):
        found += [next(v for v in m.groupdict().values() if v) for m in extra.finditer(line)]
    return found


def comment_of(line, code_line):
    """The // comment at the end of a line ("" when none): the first "//" outside the code."""
    for m in re.finditer("//", line):
        if code_line[m.start():m.start() + 2] != "//":
            return line[m.start():]
    return ""


def marker_for(lines, code_lines, i):
    """The marker on line i or in the comment lines directly above it: (reason, why, its line)
    or None."""
    m = MARK.search(comment_of(lines[i], code_lines[i]))
    if m:
        return m.group(1), m.group(2) or "", i
    j = i - 1
    while j >= 0 and lines[j].strip().startswith("//"):
        m = MARK.search(lines[j])
        if m:
            return m.group(1), m.group(2) or "", j
        j -= 1
    return None


def file_census(text, sibling_text=""):
    """Every call of one file: (line number, what, marker or None, line, fault or None); a marker
    that covers no call is a fault of its own (what "marker"), so that none outlives its call."""
    code = strip(text)
    aliases = {"fs"} | set(ALIAS.findall(code))
    pattern = build_call_pattern(aliases)
    ours = declared_names(code) | declared_names(strip(sibling_text))
    lines, code_lines = text.split("\n"), code.split("\n")
    out = []
    used = set()
    for i, line in enumerate(code_lines):
        if HIDING.search(line):
            out.append((i + 1, "using", None, lines[i].strip(),
                        "a using-declaration hides file calls from this census; qualify them"))
        for what in calls_in(line, pattern, ours):
            mark = marker_for(lines, code_lines, i)
            fault = None
            if mark is None:
                fault = "no reason given"
            elif mark[0] not in REASONS:
                fault = f"unknown reason '{mark[0]}'"
            elif not mark[1].strip():
                fault = "the marker does not say why"
            if mark:
                used.add(mark[2])
            out.append((i + 1, what, mark, lines[i].strip(), fault))
    for i, line in enumerate(lines):
        if i not in used and MARK.search(comment_of(line, code_lines[i])):
            out.append((i + 1, "marker", None, line.strip(), "a marker that marks no direct file call"))
    return out


def sources(src):
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if name.endswith((".h", ".cpp", ".inc")):
                path = os.path.join(root, name)
                yield path, os.path.relpath(path, src).replace(os.sep, "/")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def census(src):
    """(every call, the faults, the pending files' faults), each entry (rel, line, what, mark,
    text, fault)."""
    found, bad, pending = [], [], []
    for path, rel in sources(src):
        if rel.startswith(GATE):
            continue
        sibling = read(os.path.splitext(path)[0] + ".h") if path.endswith(".cpp") else ""
        for line, what, mark, text, fault in file_census(read(path), sibling):
            entry = (rel, line, what, mark, text, fault)
            found.append(entry)
            if fault:
                (pending if rel.startswith(PENDING_REVIEW) else bad).append(entry)
    return found, bad, pending


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
    found, bad, pending = census(src)
    if "--list" in argv:
        for rel, line, what, mark, _, _ in found:
            print(f"{rel}:{line}: {what} [{mark[0] if mark else '-'}]")
    for rel in sorted({e[0] for e in pending}):
        count = sum(1 for e in pending if e[0] == rel)
        print(f"[fs-gate] warning: src/{rel} is pending review: {count} direct file calls without a reason")
    if not bad:
        print(f"[fs-gate] {len(found)} direct file calls outside the gate, each with its reason")
        return 0
    print("[fs-gate] direct file calls outside platform/bounded_io without a reason (or markers without a call):")
    for rel, line, what, _, text, fault in bad:
        print(f"  src/{rel}:{line}: {what}: {fault}: {text[:100]}")
    print("A call on a user's path goes through platform/bounded_io (bounded_io::call, stat_path, "
          "the bounded listing, OpenFile), which makes it in a helper where it may stall. A call "
          "that cannot land on a share says why with '// fs-gate: <reason> <why>', reason one of:")
    for key, text in REASONS.items():
        print(f"  {key}: {text}")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
