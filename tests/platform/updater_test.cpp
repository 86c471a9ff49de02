// The updater: versions, the manifest, minisign signatures made here with a fresh key pair, and
// the whole check-download-install path against an HTTPS server on 127.0.0.1.
#include <httplib.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/updater/minisign.h"
#include "platform/updater/updater.h"
#include "support/testing.h"

namespace sorvik::updater {
namespace {

using sorvik::testing::read_file;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// A minisign key pair and signer.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Random for each signer and written into both the public key and the signature blob, so a
  // signature from a second Signer carries an id that does not match the key it is checked
  // against.
  unsigned char key_id[8];

  Signer() {
    // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure,
    // so a test can make several signers in one process.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(key_id, sizeof key_id);
  }
  std::string public_text() const {
    // The raw key is 42 bytes: a 2-byte tag, the 8-byte key id and the 32-byte public key. The
    // lengths are passed explicitly because the binary parts may contain zero bytes.
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(key_id), 8) +
                      std::string(reinterpret_cast<const char*>(pk), 32);
    return "untrusted comment: minisign public key\n" + base64_encode(raw) + "\n";
  }
  // The configuration's form: Base64 of the two-line text.
  std::string config_key() const { return base64_encode(public_text()); }

  // Builds the four-line signature text: an untrusted comment, Base64 of a 74-byte blob (tag, key
  // id, signature), the trusted comment, and Base64 of a 64-byte global signature. With `prehash`
  // off it gives the legacy form, which differs in what is signed and in the tag.
  std::string sign(std::string_view data, bool prehash = true, std::string comment = "timestamp:1 file:sorvik") const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehash) {
      // An unkeyed 64-byte BLAKE2b hash; the signature then covers this hash and not the data
      // itself.
      unsigned char hash[64];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    }
    // The tag is how a verifier knows what was signed: "ED" for the hash, "Ed" for the data. It
    // has to agree with the branch taken above, or a correct signature would be checked against
    // the wrong bytes.
    std::string blob = std::string(prehash ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(key_id), 8) +
                       std::string(reinterpret_cast<const char*>(sig), 64);
    // The global signature covers the first signature followed by the comment text, without the
    // "trusted comment: " prefix. This ties the comment to the signature: changing either one
    // breaks it.
    std::string global_input = std::string(reinterpret_cast<const char*>(sig), 64) + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + base64_encode(blob) +
           "\ntrusted comment: " + comment + "\n" +
           base64_encode(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
  }
};

TEST(Versions, CompareAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Numbers compare as numbers, not text: 9.34.10 is above 9.34.9 and beta.2 below beta.10. A
  // leading "v" and anything after "+" do not count, and a pre-release is below its release.
  for (const Case& c : {Case{"9.34.5", "9.34.5", 0}, Case{"9.35.0", "9.34.5", 1}, Case{"v9.34.10", "9.34.9", 1},
                        Case{"10.0.0", "9.99.99", 1}, Case{"9.35.0-beta.1", "9.35.0", -1},
                        Case{"9.35.0-beta.2", "9.35.0-beta.10", -1}, Case{"9.35.0+build5", "9.35.0", 0}}) {
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a;
    EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
  }
  // A version with two parts is an error; it is not filled up to 9.34.0.
  EXPECT_FALSE(compare_versions("9.34", "9.34.5"));
  EXPECT_FALSE(compare_versions("nine", "9.34.5"));
}

TEST(Manifest, NewerReleaseOnlyWithAPackageForThisPlatform) {
  const std::string newer =
      R"({"version":"v9.35.0","pub_date":"2025-01-01T00:00:00Z","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})";
  auto r = parse_manifest(newer, "9.34.5");
  // There are two layers: the outer result says the manifest could be read, the inner one whether
  // it offers a newer release.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "9.35.0");
  EXPECT_EQ((*r)->notes, "");
  EXPECT_EQ((*r)->url, "https://h/p");

  // An equal version is a success that holds nothing, even with no platforms listed. A package for
  // this platform is demanded only once the version is newer, as the windows-only manifest below
  // shows by failing.
  auto same = parse_manifest(R"({"version":"9.34.5","platforms":{}})", "9.34.5");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_FALSE(parse_manifest(R"({"version":"9.35.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "9.34.5"));
  EXPECT_FALSE(parse_manifest("not json", "9.34.5"));
}

TEST(Minisign, AcceptsOnlyTheRightKeyAndUntouchedData) {
  Signer signer;
  auto key = parse_public_key(signer.config_key());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(parse_public_key(signer.public_text()));

  const std::string data = "the release package";
  EXPECT_TRUE(verify_signature(data, signer.sign(data), *key));
  // In a manifest the whole four-line text is Base64-encoded once more, so the verifier has to
  // take both the wrapped and the bare form.
  EXPECT_TRUE(verify_signature(data, base64_encode(signer.sign(data)), *key));  // manifest form
  EXPECT_TRUE(verify_signature(data, signer.sign(data, false), *key));           // legacy, no prehash

  EXPECT_FALSE(verify_signature(data + "!", signer.sign(data), *key));
  // A correct signature of the same data by another key pair: the key id alone tells them apart,
  // hence the specific message expected below.
  Signer other;
  auto wrong = verify_signature(data, other.sign(data), *key);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "the signature was made with another key");
  std::string forged = signer.sign(data);
  // Both strings are 11 characters, so only the trusted comment changes. The data and its own
  // signature still match, and the global signature is what must catch this.
  forged.replace(forged.find("file:sorvik"), 11, "file:evil!!");
  EXPECT_FALSE(verify_signature(data, forged, *key));
  EXPECT_FALSE(verify_signature(data, "garbage", *key));
  EXPECT_FALSE(parse_public_key("not a key"));
}

// An HTTPS server on 127.0.0.1 with a certificate made for this test.
class HttpsServer {
 public:
  // Makes a self-signed certificate, binds a free port and serves from a second thread. Binding
  // comes before the thread starts so that port_ is already known when url() is called. The
  // address is named in subjectAltName because clients check an IP host against that entry.
  explicit HttpsServer(const TempDir& dir) {
    cert_ = (dir / "cert.pem").string();
    key_ = (dir / "key.pem").string();
    auto r = sorvik::testing::run_process(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                             "-keyout", key_, "-out", cert_});
    ok_ = r.exit_code == 0;
    // server_ stays null and no thread runs, so callers must ask ok() before they use server().
    if (!ok_) return;
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() makes listen_after_bind return, which lets the join finish. Destroying a thread that is
  // still joinable would end the whole test program.
  ~HttpsServer() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_ && port_ > 0; }
  httplib::SSLServer& server() { return *server_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // The certificate signed itself, so the same file serves as the authority a client has to trust.
  std::filesystem::path ca() const { return cert_; }

 private:
  bool ok_ = false;
  std::string cert_, key_;
  int port_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

TEST(Updater, ChecksDownloadsAndInstallsOnlyASignedPackage) {
  TempDir dir;
  HttpsServer https(dir);
  if (!https.ok()) GTEST_SKIP() << "openssl could not make a test certificate";
  Signer signer;
  const std::string package = "#!/bin/sh\necho new release\n";
  // Not const on purpose: the manifest handler captures it by reference and reads it at each
  // request, so assigning a new value changes what the next check is told.
  std::string signature = signer.sign(package);
  https.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    nlohmann::json m = {{"version", "9.35.0"},
                        {"notes", "Faster search"},
                        {"pub_date", "2025-01-01T00:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", https.url("/sorvik")}, {"signature", signature}}}}}};
    res.set_content(m.dump(), "application/json");
  });
  https.server().Get("/sorvik", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/octet-stream");
  });

  const auto target = dir / "installed-sorvik";
  write_file(target, "old program");
  UpdaterConfig config;
  config.endpoints = {https.url("/latest.json")};
  config.pubkey = signer.config_key();
  config.current_version = "9.34.5";
  config.ca_file = https.ca();
  config.install_target = target;

  UpdaterService service(config);
  auto found = service.check();
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->is_object());
  EXPECT_EQ((*found)["version"], "9.35.0");
  EXPECT_EQ((*found)["body"], "Faster search");
  EXPECT_EQ((*found)["currentVersion"], "9.34.5");

  // A package whose signature does not verify is never installed.
  signature = Signer().sign(package);
  // The check itself succeeds with the foreign signature; it is only verified in
  // download_and_install, against the package that was fetched.
  auto refused = service.check();
  ASSERT_TRUE(refused);
  auto bad = service.download_and_install((*refused)["rid"].get<std::int64_t>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(read_file(target), "old program");

  // Uses the rid of the first check. The server now hands out the foreign signature, so this
  // install works only because the service kept what that check found.
  auto ok = service.download_and_install((*found)["rid"].get<std::int64_t>());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(read_file(target), package);

  // Without the test's certificate the server is not trusted; plain HTTP is never used.
  config.ca_file.reset();
  EXPECT_FALSE(check_for_release(config));
  config.endpoints = {"http://127.0.0.1:1/latest.json"};
  EXPECT_FALSE(check_for_release(config));
}

TEST(Updater, AlreadyCurrentGivesNull) {
  TempDir dir;
  HttpsServer https(dir);
  if (!https.ok()) GTEST_SKIP() << "openssl could not make a test certificate";
  https.server().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"9.34.5","platforms":{}})", "application/json");
  });
  UpdaterConfig config{{https.url("/latest.json")}, "", "9.34.5", https.ca(), std::nullopt};
  UpdaterService service(config);
  auto r = service.check();
  ASSERT_TRUE(r) << r.error().text();
  // Being up to date is a success with a JSON null, distinct from a failed check.
  EXPECT_TRUE(r->is_null());
}

}  // namespace
}  // namespace sorvik::updater
