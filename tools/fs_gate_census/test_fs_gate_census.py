#!/usr/bin/env python3
"""Self-test of the file-call census: snippets it must flag and snippets it must let pass."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fs_gate_census as census  # noqa: E402


def faults(snippet, sibling=""):
    return [(what, fault) for _, what, _, _, fault in census.file_census(snippet, sibling) if fault]


# Each snippet holds one direct file call and no reason: the census must flag it.
FLAGGED = [
    ("::stat(path.c_str(), &st);", "stat"),
    ("if (std::rename(a, b) != 0) return;", "rename"),
    ("const int fd = open(p.c_str(), O_RDONLY);", "open"),
    ("return lstat(p, &st) == 0;", "lstat"),
    ("ok = ok && access(p, R_OK) == 0;", "access"),
    ("std::FILE* f = std::fopen(p, \"r\");", "fopen"),
    ("DIR* d = ::opendir(dir.c_str());", "opendir"),
    ("::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);", "fstatat"),
    ("::remove(p.c_str());", "remove"),
    ("std::filesystem::exists(p, ec);", "exists"),
    ("for (auto& e : fs::directory_iterator(dir, ec)) {}", "directory_iterator"),
    ("namespace stdfs = std::filesystem;\nstdfs::remove_all(p, ec);", "remove_all"),
    ("std::filesystem::directory_entry entry(p);", "directory_entry"),
    ("std::ifstream in(p, std::ios::binary);", "ifstream"),
    ("std::basic_ofstream<char> out(p);", "basic_ofstream"),
    ("auto text = files::read_whole_file(p);", "read_whole_file"),
    ("sorvik::files::move_without_replacing(a, b);", "move_without_replacing"),
    ("sqlite3_open_v2(p, &db, flags, nullptr);", "sqlite3_open_v2"),
    ("archive_read_open_filename(a, p, 4096);", "archive_read_open_filename"),
    ("GdkPixbuf* px = gdk_pixbuf_new_from_file_at_size(p, 64, 64, &e);", "gdk_pixbuf_new_from_file_at_size"),
    ("GFileInfo* i = g_file_query_info(f, \"*\", G_FILE_QUERY_INFO_NONE, nullptr, &e);", "g_file_query_info"),
    ("g_file_enumerate_children_async(f, a, flags, p, c, cb, d);", "g_file_enumerate_children_async"),
    ("pdf.processFile(p.c_str());", "processFile"),
    ("doc.load_file(p.c_str());", "load_file"),
    ("posix_spawn_file_actions_addopen(&a, 0, p, O_RDONLY, 0);", "posix_spawn_file_actions_addopen"),
    ("::mkdtemp(templ.data());", "mkdtemp"),
    ("const long fd = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);", "openat2"),
    # A string holding "//" before the call hides nothing.
    ("log(\"smb://x\"); ::unlink(p);", "unlink"),
    # A marker in a comment block that ends before the call does not cover it.
    ("// fs-gate: own the data folder\nint x = 1;\n::unlink(p);", "unlink"),
]

# Snippets with no file call the census should see, or a call that says why.
PASSING = [
    "static Result<Connection> open(const std::filesystem::path& path);",
    "auto db = Db::open(file);",
    "auto c = Connection::open(path);",
    "file.open(path);",
    "stream->open(path);",
    "const struct stat& stat() const { return st_; }",
    "DIR* opendir(const char* name);",
    "bool open(bool object) { return true; }\nbool start() { return open(true); }",
    "struct stat st {};\nstruct statx stx {};",
    "restore_records().remove(id);",
    "void remove(std::uint64_t id);",
    "std::filesystem::path p = dir / name; p.parent_path(); p.filename();",
    "auto e = std::remove(v.begin(), v.end(), 0);",
    "// ::unlink(p) in a comment\n/* ::stat(p)\n   ::open(p) */",
    "const char* text = \"::open(p) and std::ifstream in a string\";",
    "auto sql = R\"(SELECT stat(x) FROM t)\";",
    "g_file_new_for_path(p.c_str());",
    "::fstat(fd, &st); ::fdopendir(fd); ::ftruncate(fd, 0);",
    "parse_deep_link(link); handle_open(p);",
    "const auto link = [&](int index) { first = index; };\nlink(index);",
    "::syscall(SYS_getdents64, fd, buf, size);",
    "::unlink(p);  // fs-gate: own a scratch file in the data folder",
    "// Why this is safe.\n// fs-gate: system the mount table\n// more words\n"
    "std::ifstream in(\"/proc/self/mountinfo\");",
]

# Markers that do not pass: the reason must be known and the why given.
BAD_MARKERS = [
    ("::unlink(p);  // fs-gate: mine the data folder", "unknown reason 'mine'"),
    ("::unlink(p);  // fs-gate: own", "the marker does not say why"),
    ("::unlink(p);  // fs-gate:", "no reason given"),
]

# Markers left where no direct call is (the call went through the gate since): refused.
STALE_MARKERS = [
    "// fs-gate: own the data folder\nbounded_io::unlink_path(p);",
    "x = 1;  // fs-gate: own the data folder",
    "// fs-gate: own the data folder\n\n::unlink(p);",
]


class Census(unittest.TestCase):
    def test_direct_calls_are_flagged(self):
        for snippet, what in FLAGGED:
            with self.subTest(snippet=snippet):
                self.assertIn((what, "no reason given"), faults(snippet))

    def test_our_own_names_and_marked_calls_pass(self):
        for snippet in PASSING:
            with self.subTest(snippet=snippet):
                self.assertEqual(faults(snippet), [])

    def test_a_marker_names_a_known_reason_and_says_why(self):
        for snippet, fault in BAD_MARKERS:
            with self.subTest(snippet=snippet):
                self.assertEqual([f for _, f in faults(snippet)], [fault])

    def test_a_marker_that_marks_no_call_is_refused(self):
        for snippet in STALE_MARKERS:
            with self.subTest(snippet=snippet):
                self.assertIn(("marker", "a marker that marks no direct file call"), faults(snippet))

    def test_a_member_declared_in_the_header_is_ours(self):
        header = "class Folders {\n  Opened open(std::string_view handle);\n};"
        self.assertEqual(faults("auto o = open(handle);", header), [])
        self.assertTrue(faults("auto o = open(handle);"))

    def test_using_declarations_that_hide_calls_are_refused(self):
        for snippet in ("using namespace std::filesystem;", "using std::filesystem::exists;",
                        "using files::read_whole_file;", "using namespace sorvik::files;"):
            with self.subTest(snippet=snippet):
                self.assertTrue(faults(snippet))

    def test_gate_and_pending_files_are_kept_apart(self):
        kept = census.PENDING_REVIEW
        census.PENDING_REVIEW = ("later/",)
        try:
            with tempfile.TemporaryDirectory() as src:
                def put(rel, text):
                    os.makedirs(os.path.join(src, os.path.dirname(rel)), exist_ok=True)
                    with open(os.path.join(src, rel), "w") as f:
                        f.write(text)
                put("platform/bounded_io/calls.cpp", "::stat(p, &st);")
                put("later/x.cpp", "::stat(p, &st);")
                put("fileops/restore.cpp", "::lstat(p, &st);\n::unlink(p);  // fs-gate: own the data folder's copy")
                found, bad, pending = census.census(src)
        finally:
            census.PENDING_REVIEW = kept
        self.assertEqual([(e[0], e[1]) for e in bad], [("fileops/restore.cpp", 1)])
        self.assertEqual([(e[0], e[1]) for e in pending], [("later/x.cpp", 1)])
        self.assertEqual(len(found), 3)


if __name__ == "__main__":
    unittest.main(verbosity=1)
