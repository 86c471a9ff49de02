// Icons from the machine's icon theme and thumbnails from the thumbnail cache or the real
// gdk-pixbuf thumbnailer, with their caches, limits and the PNG data URL form.
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "fileops/icons.h"
#include "fileops/png.h"
#include "fileops/thumbnail.h"
#include "fileops_fixture.h"
#include "platform/pictures/thumbnails.h"

namespace sorvik::fileops::test {
namespace {

// A w x h RGBA picture saved as PNG through our encoder.
void write_png(const std::filesystem::path& p, std::uint32_t w, std::uint32_t h) {
  // The std::size_t cast makes the whole product run in std::size_t instead of 32 bits. A 300 x
  // 200 picture takes 240,000 bytes, four for each pixel.
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 0x80);
  auto png = encode_rgba_png(w, h, rgba);
  // ASSERT_TRUE returns from this helper only. After a failure here the calling test runs on
  // without the file.
  ASSERT_TRUE(png) << png.error().text();
  write_file(p, *png);
}

TEST(Png, EncodesAndWrapsAsADataUrl) {
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128};
  auto png = encode_rgba_png(2, 1, rgba);
  ASSERT_TRUE(png);
  // The signature holds no zero byte, so comparing against a C string covers all eight bytes of
  // it.
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  // Width 3 needs 3 * 1 * 4 = 12 bytes and the buffer holds 8, so the size mismatch must be an
  // error.
  EXPECT_FALSE(encode_rgba_png(3, 1, rgba));
  EXPECT_EQ(png_data_url("abc"), "data:image/png;base64,YWJj");
}

TEST(Icons, TypeIconsAreCachedPerLowerCaseExtension) {
  auto pdf = file_icon("pdf", false);
  ASSERT_TRUE(pdf) << pdf.error().text();
  EXPECT_TRUE(pdf->starts_with("data:image/png;base64,"));
  // The counter is read after the first call and then only compared with itself, so icons made
  // earlier in the process don't matter.
  const auto made = icons_made();
  // value_or turns a failed call into an empty string, which shows as a mismatch with the first
  // icon.
  EXPECT_EQ(file_icon("PDF", false).value_or(""), *pdf);
  EXPECT_EQ(icons_made(), made);
  auto folder = file_icon("tar.gz", true);  // ignored for folders
  ASSERT_TRUE(folder);
  EXPECT_NE(*folder, *pdf);
  // One bad input of each kind: a dot, a space, letters outside ASCII, and 17 letters. The folder
  // call above took "tar.gz" because the extension is not checked there.
  for (const char* bad : {"tar.gz", "a b", "확장자", "abcdefghijklmnopq"}) {
    EXPECT_EQ(file_icon(bad, false).error().text(), "invalid ext") << bad;
  }
  // No extension at all is valid input, unlike the malformed ones above.
  EXPECT_TRUE(file_icon("", false));
}

class Thumbnails : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    register_root();
  }
  // Growing an empty file with resize_file gives it the wanted length without writing data, so a
  // size limit can be tested with a 300 MB file at little cost. The added bytes read as zeros.
  std::string sparse(const std::string& name, std::uint64_t size) {
    write_file(root() / name, "");
    std::filesystem::resize_file(root() / name, size);
    return at(name);
  }
};

TEST_F(Thumbnails, ThePictureOfAnImageComesFromTheThumbnailerOnceThenFromMemory) {
  write_png(root() / "pic.png", 300, 200);
  auto first = make_thumbnail(*state_, at("pic.png"), 64);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->starts_with("data:image/png;base64,"));
  // As with the icons, only the change in the counter counts: none for the same path and size, one
  // for a new size.
  const auto made = thumbnails_made();
  EXPECT_EQ(make_thumbnail(*state_, at("pic.png"), 64).value_or(""), *first);
  EXPECT_EQ(thumbnails_made(), made);
  EXPECT_TRUE(make_thumbnail(*state_, at("pic.png"), 32));  // another size, another entry
  EXPECT_EQ(thumbnails_made(), made + 1);
}

TEST_F(Thumbnails, AFreshPictureInTheThumbnailCacheIsUsed) {
  write_file(root() / "data.xyz", "no thumbnailer knows this");
  // This failure shows that no thumbnailer can draw the file, so the success at the end can only
  // come from the cached picture. It also shows that an earlier failure doesn't block a later try.
  EXPECT_NE(make_thumbnail(*state_, at("data.xyz"), 128).error().text().find("no thumbnailer"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(at("data.xyz").c_str(), &st), 0);
  // The cache file's name is derived from the file's URI, so it must be built from the same path
  // that make_thumbnail gets. "normal" is the cache folder for pictures up to 128 pixels.
  const auto cached = pictures::cache_file(dir_ / "cache" / "thumbnails", "normal",
                                           pictures::thumbnail_uri(at("data.xyz")));
  std::filesystem::create_directories(cached.parent_path());
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 100, 50);
  gdk_pixbuf_fill(pb, 0x336699ff);
  // A cached picture is fresh only if its stored time matches the file's, so data.xyz must not be
  // written again after the stat above.
  const std::string mtime = std::to_string(st.st_mtime);
  // The key and value pairs end with a nullptr. The "tEXt::" prefix makes gdk-pixbuf store the
  // value as a PNG text entry named Thumb::MTime.
  ASSERT_TRUE(gdk_pixbuf_save(pb, cached.c_str(), "png", nullptr, "tEXt::Thumb::MTime", mtime.c_str(), nullptr));
  g_object_unref(pb);
  EXPECT_TRUE(make_thumbnail(*state_, at("data.xyz"), 128));
}

TEST_F(Thumbnails, FoldersAndOversizedFilesAreRefused) {
  std::filesystem::create_directories(root() / "dir");
  EXPECT_EQ(make_thumbnail(*state_, at("dir"), 64).error().text(), "thumbnail: unsupported");
  // The limit is 50 * 1024 * 1024 = 52,428,800 bytes: one byte more is refused here, and exactly
  // that size gets past the size check on the next line.
  EXPECT_EQ(make_thumbnail(*state_, sparse("big.pdf", 52'428'801), 64).error().text(), "thumbnail: unsupported");
  // A file of zeros is no real PDF, so the call still fails, but with another text than the size
  // refusal.
  EXPECT_NE(make_thumbnail(*state_, sparse("max.pdf", 52'428'800), 64).error().text(), "thumbnail: unsupported");
  EXPECT_EQ(make_thumbnail(*state_, sparse("big.zip", 300'000'000), 64).error().text(), "thumbnail: unsupported");
  // At 300,000,000 bytes the zip is refused and the video is not, so the size limit depends on the
  // type. The upper-case extension shows that case is ignored.
  EXPECT_NE(make_thumbnail(*state_, sparse("big.MP4", 300'000'000), 64).error().text(), "thumbnail: unsupported");
  EXPECT_EQ(make_thumbnail(*state_, "/etc/hostname", 64).error().text(),
            "Can't open a path that isn't in the index: /etc/hostname");
  // Requested sizes are clamped to 16 through 1024 and not refused, so 0 becomes 16 and 5000
  // becomes 1024.
  EXPECT_EQ(effective_thumbnail_size(0), 16u);
  EXPECT_EQ(effective_thumbnail_size(5000), 1024u);
}

TEST(Thumbnailers, EntriesAndTheirArgumentVectors) {
  auto t = pictures::parse_thumbnailer(
      "[Thumbnailer Entry]\nTryExec=sh\nExec=/usr/bin/thumb -s %s \"%u\" %o %%\nMimeType=image/png;image/x-foo;\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mime_types, (std::vector<std::string>{"image/png", "image/x-foo"}));
  // The quotes around %u group the argument and are dropped, %s becomes 128, %o the output path
  // and %% a single percent sign. This Exec has no %i, so the plain input path doesn't appear.
  EXPECT_EQ(pictures::thumbnailer_argv(t->exec, "/a b.png", "file:///a%20b.png", "/tmp/o.png", 128),
            (std::vector<std::string>{"/usr/bin/thumb", "-s", "128", "file:///a%20b.png", "/tmp/o.png", "%"}));
  // An entry whose TryExec program isn't there is dropped as a whole, even though its Exec line
  // could be parsed.
  EXPECT_FALSE(pictures::parse_thumbnailer("[Thumbnailer Entry]\nTryExec=/no/such/program\nExec=x %i %o\n"));
  EXPECT_FALSE(pictures::thumbnailer_argv("x \"unclosed %i", "/a", "u", "o", 1));
}

}  // namespace
}  // namespace sorvik::fileops::test
