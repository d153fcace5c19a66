/*
 * Drives the plug-in's Engine and the assistant's MacHelperUpdater through a TLS server that a
 * Scene runs on its own thread. rows() builds a table in which each entry names an exchange, a
 * starting state, a change to the service and a piece of the expected error. The test builds a
 * Scene, applies the state and the change, serves, checks and looks for leftovers, then repeats
 * the run in a new Scene without the change. Certificates, packages and the archive come from one
 * folder of files made beforehand and are loaded on first use. A Scene's public fields must be set
 * before serve, because the server's threads read them without a lock.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "Core/BuildSettings.hpp"
#include "Core/Digest.hpp"
#include "Core/Run.hpp"
#include "bridge/BridgeFiles.hpp"
#include "engine/Engine.hpp"
#include "installation/BundleVerification.hpp"
#include "platform/Defaults.hpp"
#include "selfupdate/MacHelperRelease.hpp"
#include "selfupdate/MacHelperUpdater.hpp"
#include "tests/support/AssistantRelease.hpp"
#include "tests/support/Errors.hpp"
#include "tests/support/Listening.hpp"
#include "tests/support/PluginFixture.hpp"
#include "tests/support/SealedAssistant.hpp"
#include "tests/support/SkipOutsideCI.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TestPublisher.hpp"
#include "tools/Publisher.hpp"

// A malicious or broken update service against every exchange of the updates: the plug-in feed, its
// package, the assistant feed and its archive, over TLS on https://127.0.0.1 (port 443, as the trusted
// addresses carry no port). Each attack is refused with its text and leaves nothing to install; the same
// exchange, honest, succeeds.
namespace ovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string origin = "https://127.0.0.1";

// A package or an archive is fetched only after its feed has been accepted, so those two are the
// second exchange of a check.
enum class Exchange { pluginFeed, package, assistantFeed, archive };

bool ofAssistant(Exchange exchange) {
    return exchange == Exchange::assistantFeed || exchange == Exchange::archive;
}

// -- Certificates: one authority the client trusts, and what an attacker may present ----------------------

struct Identity {
    // A function pointer used as deleter has no usable default, so both the null object and the
    // free function are given here. Identity can then be moved but not copied, and it releases
    // both objects itself.
    std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

void openssl(const std::vector<std::string>& arguments) {
    const CommandResult result = run("/usr/bin/openssl", arguments, 60);
    if (result.code != 0) throw std::runtime_error("openssl failed: " + result.output);
}

Identity loadIdentity(const fs::path& certificate, const fs::path& key) {
    Identity identity;
    // A file that can't be opened leaves its pointer null, just as unreadable PEM does, so both
    // cases end in the one exception below.
    if (FILE* file = std::fopen(certificate.c_str(), "r")) {
        identity.certificate.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
    }
    if (FILE* file = std::fopen(key.c_str(), "r")) {
        identity.key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
        std::fclose(file);
    }
    if (!identity.certificate || !identity.key)
        throw std::runtime_error("unreadable " + certificate.string());
    return identity;
}

// The arguments for a fresh elliptic-curve key. With -nodes the key is written without a
// passphrase, so loadIdentity can read it without asking for one.
const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};

// Takes the first list by value and returns it extended, so calls can be nested and the shared
// newKey list stays unchanged.
std::vector<std::string> with(std::vector<std::string> arguments, const std::vector<std::string>& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// The authority, a certificate from it for 127.0.0.1 ("honest"), one from it for another host ("other") and
// a self-signed one for 127.0.0.1 ("self"), each beside its key, in `folder`.
void makeCertificates(const fs::path& folder) {
    // The authority comes first because the loop below signs two requests with its key and
    // certificate.
    const fs::path authorityKey = folder / "authority.key";
    openssl(with({"req", "-x509"},
                 with(newKey, {"-days", "1", "-subj", "/CN=Ovra Test Authority", "-keyout",
                               authorityKey.string(), "-out", (folder / "authority.pem").string()})));
    // Two certificates of one issuer need different serial numbers; the increment before use gives
    // 1 to "honest" and 2 to "other".
    int serial = 0;
    for (const auto& [name, altName] :
         {std::pair{"honest", "IP:127.0.0.1"}, std::pair{"other", "DNS:updates.other.test"}}) {
        const fs::path key = folder / (std::string(name) + ".key"),
                       request = folder / (std::string(name) + ".csr"),
                       extensions = folder / (std::string(name) + ".ext");
        // The alternative name is the part a client compares with the address it called. It goes
        // into a file because "openssl x509 -req" takes extensions from there and doesn't copy
        // them from the request by default.
        test::writeFile(extensions, std::string("subjectAltName=") + altName + "\n");
        openssl(with({"req", "-new"}, with(newKey, {"-subj", std::string("/CN=") + name, "-keyout",
                                                    key.string(), "-out", request.string()})));
        openssl({"x509", "-req", "-in", request.string(), "-CA", (folder / "authority.pem").string(),
                 "-CAkey", authorityKey.string(), "-set_serial", std::to_string(++serial), "-days", "1",
                 "-extfile", extensions.string(), "-out", (folder / (std::string(name) + ".pem")).string()});
    }
    openssl(with(
        {"req", "-x509"},
        with(newKey, {"-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                      "-keyout", (folder / "self.key").string(), "-out", (folder / "self.pem").string()})));
}

struct Certificates {
    fs::path authority;
    Identity honest;      // 127.0.0.1, from the authority
    Identity otherHost;   // another host name, from the same authority
    Identity selfSigned;  // 127.0.0.1, signed by itself
};

// Declared early because certificates() and the publications read from this folder, while its
// definition needs the functions that make the files.
const fs::path& serviceFiles();

const Certificates& certificates() {
    // Loaded on the first call and kept until the program ends, so a reference or pointer to a
    // member, such as Scene::presented, stays valid. Initialisation of a static local is
    // thread-safe, which matters as the server's handshakes call this too.
    static const Certificates loaded{
        serviceFiles() / "authority.pem",
        loadIdentity(serviceFiles() / "honest.pem", serviceFiles() / "honest.key"),
        loadIdentity(serviceFiles() / "other.pem", serviceFiles() / "other.key"),
        loadIdentity(serviceFiles() / "self.pem", serviceFiles() / "self.key")};
    return loaded;
}

// -- What the service publishes when it is honest --------------------------------------------------------

struct PluginPublication {
    // "Shipped" is the release placed beside the application as its bundled plug-in, "offered" is
    // the newer one the feed announces.
    Release shipped;
    std::string shippedPackage;
    Release offered;
    std::string offeredPackage;
};

Release local(Release release) {
    // Points the release at the test service. For version 2.1.0 this gives
    // /plugin-updates/macos/modern/2.1.0/plugin.ccx, which has to match the package route in
    // Scene::serve. It must happen before the release is signed, as the address is part of the
    // signed JSON.
    release.url = origin + "/plugin-updates/macos/modern/" + release.version + "/plugin.ccx";
    return release;
}

void makePluginPublication(const fs::path& folder) {
    for (const auto& [name, version] : {std::pair{"shipped", "1.0.0"}, std::pair{"offered", "2.1.0"}}) {
        const Release release =
            local(test::buildPluginPackage("modern", version, folder / (std::string(name) + ".ccx")));
        test::writeFile(folder / (std::string(name) + ".json"), Json(release).dump());
    }
}

const PluginPublication& pluginPublication() {
    // Read once per program and then shared by the scenes, which copy what they want to alter.
    static const PluginPublication read = [] {
        const auto release = [](const char* name) {
            return Json::parse(test::readFile(serviceFiles() / (std::string(name) + ".json"))).get<Release>();
        };
        const auto package = [](const char* name) {
            return test::readFile(serviceFiles() / (std::string(name) + ".ccx"));
        };
        return PluginPublication{release("shipped"), package("shipped"), release("offered"),
                                 package("offered")};
    }();
    return read;
}

MacHelperRelease assistantRelease(const std::string& version, const std::string& archive) {
    return test::assistantRelease(version, archive, origin);
}

// A sealed assistant of version 2.4.0, zipped into `folder`.
void makeAssistantArchive(const fs::path& folder) {
    const test::TemporaryFolder source;
    test::makeSealedAssistant(OVRA_ASSISTANT_BUNDLE, source.path() / macAssistantAppName, "2.4.0", "offered");
    // The paths are passed as the shell's parameters $1 to $3, with "sh" filling $0, so spaces or
    // quotes in them need no escaping. Changing into the source folder first makes the entries of
    // the zip start with the application's name and not with a temporary path.
    const CommandResult zipped =
        run("/bin/sh", {"-c", "cd -- \"$1\" && exec /usr/bin/zip -q -r \"$2\" \"$3\"", "sh",
                        source.path().string(), (folder / "assistant.zip").string(), macAssistantAppName});
    if (zipped.code != 0) throw std::runtime_error("zip failed: " + zipped.output);
}

const std::string& assistantArchive() {
    static const std::string read = test::readFile(serviceFiles() / "assistant.zip");
    return read;
}

// -- Made once: ctest runs HostileServiceFiles first, which makes the certificates, the honest publications
// and the assistant's archive into the folder OVRA_HOSTILE_FILES names for every attack; a program started by
// hand makes its own. ---------------------------------------------------------------------------------------

void makeServiceFiles(const fs::path& folder) {
    // Deletes the whole folder first, including an old "complete" marker, so an interrupted run
    // can't leave a mixture of old and new files that looks finished. OVRA_HOSTILE_FILES must
    // therefore name a folder that holds nothing else.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The makers get the folder as an argument and must not call serviceFiles(): that function may
    // be running this one to initialise its static, and entering it again would be undefined
    // behaviour.
    makeCertificates(folder);
    makePluginPublication(folder);
    makeAssistantArchive(folder);
    // Written last, because serviceFiles() takes this marker as proof that everything before it
    // succeeded.
    test::writeFile(folder / "complete", "");
}

const fs::path& serviceFiles() {
    static const fs::path folder = [] {
        const char* shared = std::getenv("OVRA_HOSTILE_FILES");
        if (shared != nullptr && fs::exists(fs::path(shared) / "complete")) return fs::path(shared);
        // Static so that the temporary folder lives until the program ends; as an ordinary local
        // it would be gone before its path was used.
        static const test::TemporaryFolder own;
        makeServiceFiles(own.path() / "files");
        return own.path() / "files";
    }();
    return folder;
}

const publisher::KeyPair& anotherKey() {
    // A valid key pair that differs from the one the clients expect. It is made once, as two rows
    // of the table, and each run of them, can share it.
    static const publisher::KeyPair made = publisher::generateKeyPair(2048);
    return made;
}

std::string gzipped(const std::string& bytes) {
    z_stream stream{};
    // Adding 16 to the window size of 15 asks zlib for a gzip header and trailer in place of its
    // own format, to match the Content-Encoding sent with the bytes.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the largest possible result for this stream, so a single deflate call
    // with Z_FINISH has room to end. It has to be asked after deflateInit2, since the settings
    // enter into the bound.
    std::string compressed(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    // The result is kept and examined only after deflateEnd, so the stream's memory is released on
    // failure as well.
    const int result = deflate(&stream, Z_FINISH);
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate");
    return compressed;
}

// -- One run against the service: a fresh home, the service on port 443, the updater or the engine -------

FetchSettings trusting(FetchSettings settings) {
    // Changes just the authority file in its own copy, so limits an attack has shortened in the
    // same settings remain.
    settings.caFile = certificates().authority.string();
    return settings;
}

// Answer mentions Scene and Scene has a field of type Answer, so the name has to be known first.
class Scene;
using Answer =
    std::function<void(Scene&, const std::string& body, const httplib::Request&, httplib::Response&)>;

// One run with its own home folder, service and client. The usual order is to construct it, change
// its public fields, call serve, then check once, and at last one of the two expect methods. A
// second check would go on counting connections, so presentCertificate would no longer pick
// certificates as described there.
class Scene {
  public:
    explicit Scene(Exchange attacked) : exchange(attacked) {
        // An assistant scene needs only a release and its signed feed. A plug-in scene also needs
        // an installed state on disk: a configuration that points to the local service, the
        // shipped package and its signed release.
        if (ofAssistant(exchange)) {
            assistant = assistantRelease("2.4.0", assistantArchive());
            assistantFeed = test::signedFeed(Json(assistant).dump());
        } else {
            const PluginPublication& publication = pluginPublication();
            const fs::path resources = home.path() / "Resources/modern";
            Json configuration = Json::parse(test::branchConfiguration("modern"));
            configuration["feedURL"] = origin + "/plugin-updates/macos/modern/stable.json";
            configuration["allowedHost"] = "127.0.0.1";
            test::writeFile(resources / "config.json", configuration.dump());
            test::writeFile(resources / "plugin.ccx", publication.shippedPackage);
            test::writeFile(resources / "bundled-release.json", test::signedFeed(publication.shipped));
            pluginFeed = test::signedFeed(publication.offered);
        }
    }

    ~Scene() {
        {
            // The order matters. First ending_ is set and waiting handlers are woken, then the
            // server stops, then its thread is joined. Without the wake-up a stalled handler would
            // hold up the join until its own time limit.
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }

    // What the service serves; the attack changes some of it before `serve`.
    const Exchange exchange;
    test::TemporaryHome home;
    std::string pluginFeed;
    std::string assistantFeed;
    MacHelperRelease assistant;
    // Points into the static certificates, so there is nothing to own or free.
    const Identity* presented = &certificates().honest;  // from the attacked exchange's connection on
    Answer answer;                                       // how the attacked exchange is answered
    FetchSettings fetch;
    HelperDownloadSettings download;

    // Holds an answer until the scene ends (at most 20 s).
    void stall() {
        std::unique_lock lock(mutex_);
        // The predicate is tested before waiting, so a scene that ended just before this call
        // doesn't leave the handler asleep.
        wake_.wait_for(lock, 20s, [this] { return ending_; });
    }

    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

    void serve() {
        // The context itself gets no certificate. OpenSSL calls the callback during each
        // handshake, which is what lets one server show different certificates on different
        // connections.
        server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& context) {
            SSL_CTX_set_cert_cb(&context, &Scene::presentCertificate, this);
            return true;
        });
        // Notes the path of each request before routing, so one that matches no route is recorded
        // too. Returning Unhandled lets the normal handlers answer.
        server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard lock(mutex_);
            paths_.push_back(request.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The feeds are fetched from the scene through a function when a request comes in.
        // Patterns given to httplib are regular expressions, which is why the routes with version
        // numbers escape their dots.
        route("/plugin-updates/macos/modern/stable.json", Exchange::pluginFeed,
              [this] { return pluginFeed; });
        route(R"(/plugin-updates/macos/modern/2\.1\.0/plugin\.ccx)", Exchange::package,
              [] { return pluginPublication().offeredPackage; });
        route("/plugin-updates/macos/helper/stable.json", Exchange::assistantFeed,
              [this] { return assistantFeed; });
        route(R"(/plugin-updates/macos/helper/2\.4\.0/Ovra-Official-Assistant-2\.4\.0-Mac\.zip)",
              Exchange::archive, [] { return assistantArchive(); });
        test::bindExclusively(*server_);
        // Tries about 120 times with half a second between, so it gives up after roughly a minute.
        for (int attempt = 0; !server_->bind_to_port("127.0.0.1", 443); ++attempt) {
            // Another program (the demo service of scripts/run, say) may hold the port for a moment.
            if (attempt == 120) throw std::runtime_error("port 443 stays taken");
            std::this_thread::sleep_for(500ms);
        }
        // listen_after_bind blocks until the server stops, so it gets its own thread. serve
        // returns only after awaitListening, so that check doesn't start too early.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        test::awaitListening(*server_);
    }

    // The refusal's text, or "" when the check went through.
    std::string check() {
        // Keeps the result in staged or offered for the expect methods; both stay empty when the
        // call throws.
        try {
            if (ofAssistant(exchange)) {
                staged = updater().stage(true);
            } else {
                offered = engine().check().release;
            }
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    Engine engine() const {
        // Builds a new engine for each call on the same folders. The expect methods thus see what
        // the check left in the home folder and not what an earlier engine object remembered.
        return Engine((home.path() / "Resources/modern").string(), (home.path() / "cache").string(),
                      platform::Defaults("local.ovra.unified-assistant.modern"),
                      std::make_shared<NetworkTransport>(trusting(fetch)), origin);
    }

    MacHelperUpdater& updater() {
        // Built once and kept, because the expect methods read the phase that stage() left in it.
        // It takes its limits from fetch and download on the first call, so a later change to them
        // has no effect.
        if (!updater_)
            updater_ = std::make_unique<MacHelperUpdater>(HelperUpdateSettings{
                .serviceOrigin = origin,
                .caFile = certificates().authority.string(),
                .clock = [] { return std::chrono::system_clock::time_point(1'800'000'000s); },
                .publicKey = [] { return test::testPublicKey(); },
                .feedTransfer = fetch,
                .archiveTransfer = download});
        return *updater_;
    }

    // Named by the digest of the release, so a partial archive put here by halfCached is the one a
    // download of that release finds.
    std::string digestFolder() const { return portalRoot() + "/helper-updates/" + assistant.sha256; }

    // Nothing that an installation could take: no verified plug-in package or pending release, no archive
    // or unpacked assistant.
    void expectNothingToInstall() {
        if (ofAssistant(exchange)) {
            EXPECT_FALSE(staged);
            EXPECT_EQ(updater().phase, "error");
            EXPECT_FALSE(fs::exists(digestFolder() + "/assistant.zip"));
            // With an error code the iterator doesn't throw for a missing folder but equals the
            // end. That is the normal case when the feed was refused and no download began.
            std::error_code missing;
            for (const auto& entry : fs::directory_iterator(digestFolder(), missing))
                EXPECT_FALSE(entry.path().filename().string().starts_with("unpacked-")) << entry.path();
        } else {
            EXPECT_FALSE(offered);
            EXPECT_FALSE(engine().cached());
            for (const auto& entry : fs::directory_iterator(home.path() / "cache"))
                EXPECT_NE(entry.path().extension(), ".ccx") << entry.path();
        }
    }

    void expectInstallable() {
        if (ofAssistant(exchange)) {
            // An ASSERT and not an EXPECT, since the lines below dereference the value.
            ASSERT_TRUE(staged);
            EXPECT_EQ(updater().phase, "ready");
            EXPECT_NO_THROW(verifyMacBundle(*staged));
        } else {
            EXPECT_EQ(offered, pluginPublication().offered);
            const std::optional<ReleasePackage> cached = engine().cached();
            ASSERT_TRUE(cached);
            EXPECT_EQ(test::readFile(cached->package), pluginPublication().offeredPackage);
        }
    }

  private:
    void route(const std::string& pattern, Exchange served, std::function<std::string()> body) {
        server_->Get(pattern,
                     [this, served, body](const httplib::Request& request, httplib::Response& response) {
                         // Only the attacked exchange gets the special answer. For a package or an
                         // archive the feed before it stays honest, or the client would never ask
                         // for the download.
                         if (answer && served == exchange) return answer(*this, body(), request, response);
                         response.set_content(body(), "application/octet-stream");
                     });
    }

    // The attacked exchange is the feed (the first connection) or the download after it (the second).
    static int presentCertificate(SSL* ssl, void* self) {
        auto& scene = *static_cast<Scene*>(self);
        // For a feed the threshold is 0, so the first connection already gets the presented
        // identity. For a download it is 1: connection 0 carries the feed with the honest
        // certificate, and connection 1 gets the other. This counts on the download opening a
        // connection of its own.
        const bool download = scene.exchange == Exchange::package || scene.exchange == Exchange::archive;
        const Identity& identity =
            scene.connections_++ >= (download ? 1 : 0) ? *scene.presented : certificates().honest;
        return SSL_use_certificate(ssl, identity.certificate.get()) == 1 &&
               SSL_use_PrivateKey(ssl, identity.key.get()) == 1;
    }

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    // Atomic because handshakes may run on different threads of the server.
    std::atomic<int> connections_{0};
    // Guards ending_ and paths_, which the server's threads and the test share. It is mutable
    // because paths() is const.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::vector<std::string> paths_;
    std::unique_ptr<MacHelperUpdater> updater_;
    std::optional<std::string> staged;
    std::optional<Release> offered;
};

// -- The attacks ------------------------------------------------------------------------------------------

void endlessBody(Scene&, const std::string&, const httplib::Request&, httplib::Response& response) {
    // The sink is never told that the body is done, so this goes on until a write fails because
    // the client has hung up. A chunked answer announces no length, so the client has to count
    // what arrives.
    response.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        static const std::string chunk(16384, 'x');
        return sink.write(chunk.data(), chunk.size());
    });
}

// A whole answer of more bytes than the signed release announces (for a feed: than a feed may have).
void largerThanAnnounced(Scene& scene, const std::string& body, const httplib::Request&,
                         httplib::Response& response) {
    // Fills a feed up to exactly 65537 bytes: one of 1000 bytes gets 64537 spaces. The feed must
    // not be longer than that itself, or the unsigned subtraction would wrap around. A package or
    // an archive gets one extra byte.
    const bool feed = scene.exchange == Exchange::pluginFeed || scene.exchange == Exchange::assistantFeed;
    // Trailing white space keeps a feed valid JSON, so only its size can refuse it.
    response.set_content(feed ? body + std::string(65537 - body.size(), ' ') : body + "x",
                         "application/octet-stream");
}

void compressedBody(Scene&, const std::string& body, const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Encoding", "gzip");
    response.set_content(gzipped(body), "application/octet-stream");
}

void redirectElsewhere(Scene&, const std::string&, const httplib::Request& request,
                       httplib::Response& response) {
    // Keeps the requested path behind "/elsewhere", the prefix the test looks for among the
    // recorded paths to see whether the redirect was followed.
    response.set_redirect("https://localhost/elsewhere" + request.path, 302);
}

// The whole body as "partial content" from byte 0, whatever was asked for.
void wrongRange(Scene&, const std::string& body, const httplib::Request& request,
                httplib::Response& response) {
    // Emptied so that httplib doesn't cut the body to the range the client asked for. A body of
    // 100 bytes is then sent whole, labelled "bytes 0-99/100".
    const_cast<httplib::Request&>(request).ranges.clear();
    response.status = 206;
    response.set_header("Content-Range",
                        "bytes 0-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
    response.set_content(body, "application/octet-stream");
}

// Announces the body, then sends nothing more.
void verySlow(Scene& scene, const std::string& body, const httplib::Request&, httplib::Response& response) {
    // The reference to the scene stays valid during the wait, because its destructor wakes this
    // handler and joins the server's thread before the members go away.
    response.set_content_provider(body.size(), "application/octet-stream",
                                  [&scene](size_t, size_t, httplib::DataSink&) {
                                      scene.stall();
                                      return false;
                                  });
}

// One row of the table. The name becomes part of the test's name and may hold only letters and
// digits. prepare may be empty, and the test asks before calling it; attack is called without
// asking and must be set.
struct Hostile {
    std::string name;
    Exchange exchange;
    std::function<void(Scene&)> prepare;  // the state the attack meets, also in the honest run
    std::function<void(Scene&)> attack;
    const char* refusal;  // part of the error's text
};

void PrintTo(const Hostile& row, std::ostream* out) {
    *out << row.name;
}

// Under ctest the first case: it makes the files that every attack reads (in OVRA_HOSTILE_FILES). Anywhere,
// it checks that they are whole.
TEST(HostileServiceFiles, AreMadeWholeBeforeTheAttacks) {
    const char* shared = std::getenv("OVRA_HOSTILE_FILES");
    const test::TemporaryFolder own;
    const fs::path folder = shared != nullptr ? fs::path(shared) : own.path() / "files";
    // Rebuilds the files even if a finished set exists, unlike serviceFiles(), which reuses one
    // that carries the marker.
    makeServiceFiles(folder);
    for (const std::string name : {"honest", "other", "self"}) {
        const Identity identity = loadIdentity(folder / (name + ".pem"), folder / (name + ".key"));
        EXPECT_EQ(X509_check_private_key(identity.certificate.get(), identity.key.get()), 1) << name;
    }
    // Both certificates must lead back to the authority. For "other" this shows that its rows can
    // fail only over the host name. "self" is left out because the authority didn't sign it.
    const CommandResult chain = run("/usr/bin/openssl",
                                    {"verify", "-CAfile", (folder / "authority.pem").string(),
                                     (folder / "honest.pem").string(), (folder / "other.pem").string()},
                                    60);
    EXPECT_EQ(chain.code, 0) << chain.output;
    for (const std::string name : {"shipped", "offered"}) {
        const Release release = Json::parse(test::readFile(folder / (name + ".json"))).get<Release>();
        const std::string package = test::readFile(folder / (name + ".ccx"));
        EXPECT_EQ(sha256Hex(package), release.sha256) << name;
        EXPECT_EQ(static_cast<int64_t>(package.size()), release.size) << name;
    }
    // These four bytes begin a zip file that has at least one entry.
    EXPECT_TRUE(test::readFile(folder / "assistant.zip").starts_with("PK\x03\x04"));
}

class HostileService : public testing::TestWithParam<Hostile> {};

TEST_P(HostileService, IsRefusedAndTheHonestExchangeSucceeds) {
    if (::geteuid() != 0)
        OVRA_SKIP_OUTSIDE_CI() << "the trusted addresses carry no port, so the service needs port 443 (root)";
    const Hostile& row = GetParam();
    {
        // Lives in a block of its own, so its server has given up port 443 and its home folder is
        // gone before the honest scene starts.
        Scene attacked(row.exchange);
        if (row.prepare) row.prepare(attacked);
        row.attack(attacked);
        attacked.serve();
        const std::string error = attacked.check();
        EXPECT_NE(error.find(row.refusal), std::string::npos) << "refused with: " << error;
        attacked.expectNothingToInstall();
        for (const std::string& path : attacked.paths()) EXPECT_FALSE(path.starts_with("/elsewhere")) << path;
    }
    // The control uses the same starting state without the attack. If it failed as well, the
    // refusal above would say nothing about the attack.
    Scene honest(row.exchange);
    if (row.prepare) row.prepare(honest);
    honest.serve();
    EXPECT_EQ(honest.check(), "") << "the control";
    honest.expectInstallable();
}

// The answer of the attacked exchange.
std::function<void(Scene&)> answering(Answer answer) {
    return [answer](Scene& scene) { scene.answer = answer; };
}

// Takes a function instead of an identity, so building the table doesn't read the certificates.
// They are loaded when the attack runs, after the files have been made.
std::function<void(Scene&)> presenting(const Identity& (*which)()) {
    return [which](Scene& scene) { scene.presented = &which(); };
}

const Identity& otherHost() {
    return certificates().otherHost;
}
const Identity& selfSigned() {
    return certificates().selfSigned;
}

// A stalled answer under short limits. The honest run keeps the usual ones: on a loaded machine a whole
// exchange may take seconds.
void verySlowUnderShortLimits(Scene& scene) {
    // Feeds and packages go by the overall limit, the archive by the idle one. Both are well below
    // the 20 s for which stall() holds the answer, so the client gives up first.
    scene.fetch.overall = 3000ms;
    scene.download.idle = 1s;
    scene.answer = verySlow;
}

// A part of the archive already held from an earlier attempt, so the download asks for the rest.
void halfCached(Scene& scene) {
    // The folder has to exist before the partial file is written into it. As this is used as a
    // prepare step, the honest run also starts with half of the archive and must complete it by a
    // range.
    privateDirectory(scene.digestFolder());
    test::writeFile(scene.digestFolder() + "/assistant.zip.part",
                    assistantArchive().substr(0, assistantArchive().size() / 2));
}

// These are searched for anywhere in the error, so a fragment is enough and the text around it may
// vary.
const char* const tooLarge = "下载内容超过允许大小";
const char* const timedOut = "下载超时，请重试";
const char* const wrongHost = "no alternative certificate subject name";
const char* const untrusted = "SSL certificate problem";

// Every attack on each exchange it applies to.
std::vector<Hostile> rows() {
    using enum Exchange;
    std::vector<Hostile> table = {
        {"OlderSignedPluginRelease", pluginFeed,
         [](Scene&) {
             // Records 2.1.0 as already seen, so the 2.0.5 offered by the attack is a step back.
             // The honest run offers 2.1.0 itself, which shows that an equal version still passes.
             platform::Defaults("local.ovra.unified-assistant.modern").set("highestSeen", "2.1.0");
         },
         [](Scene& scene) {
             // Starts from the honest release and changes the version and the address derived from
             // it. The signature is made with the right key, so the version is what must cause the
             // refusal.
             Release older = pluginPublication().offered;
             older.version = "2.0.5";
             scene.pluginFeed = test::signedFeed(local(older));
         },
         "官网返回了较旧版本，已保留当前插件"},
        {"OlderSignedAssistantRelease", assistantFeed,
         [](Scene&) { platform::Defaults().set("helperHighestSeen", "2.4.0"); },
         [](Scene& scene) {
             // The same step back for the assistant: 2.4.0 is recorded as seen and a correctly
             // signed 2.3.9 is offered.
             scene.assistantFeed =
                 test::signedFeed(Json(assistantRelease("2.3.9", assistantArchive())).dump());
         },
         "助手更新返回旧版本"},
        {"PluginReleaseSignedByAnotherKey",
         pluginFeed,
         {},
         [](Scene& scene) {
             // The release inside is the honest one, so the signature is the only thing wrong with
             // this feed.
             scene.pluginFeed =
                 publisher::envelopeFor(anotherKey().privatePem, Json(pluginPublication().offered).dump());
         },
         "更新包发布签名不正确，已停止操作"},
        {"AssistantReleaseSignedByAnotherKey",
         assistantFeed,
         {},
         [](Scene& scene) {
             scene.assistantFeed =
                 publisher::envelopeFor(anotherKey().privatePem, Json(scene.assistant).dump());
         },
         "助手更新签名无效"},
    };
    struct PerExchange {
        const char* name;
        std::function<void(Scene&)> prepare;
        std::function<void(Scene&)> attack;
        // The position selects the exchange, so the order must stay that of the exchanges array
        // below.
        const char* refusal[4];  // plug-in feed, package, assistant feed, archive
    };
    const std::vector<PerExchange> attacks = {
        {"CertificateForAnotherHost",
         {},
         presenting(otherHost),
         {wrongHost, wrongHost, wrongHost, wrongHost}},
        {"SelfSignedCertificate", {}, presenting(selfSigned), {untrusted, untrusted, untrusted, untrusted}},
        {"EndlessBody", {}, answering(endlessBody), {tooLarge, tooLarge, tooLarge, "助手更新包超过签名长度"}},
        {"BodyLargerThanAnnounced",
         {},
         answering(largerThanAnnounced),
         {tooLarge, tooLarge, tooLarge, "助手更新包长度不符"}},
        {"CompressedBody",
         {},
         answering(compressedBody),
         // Stored as sent, never decoded: the package's bytes are not the signed ones.
         {"官网尚未提供有效的插件更新信息。随附插件仍可安装，请稍后重试检查更新。",
          "安装包大小不符，请重新下载", "parse_error", "助手更新服务器返回了无效数据"}},
        {"RedirectToAnotherHost",
         {},
         answering(redirectElsewhere),
         {"更新服务暂时不可用（HTTP 302），请稍后重试", "更新服务暂时不可用（HTTP 302），请稍后重试",
          "更新服务暂时不可用（HTTP 302），请稍后重试", "助手更新下载请求失败（HTTP 302）"}},
        {"PartialContentWithAWrongRange",
         [](Scene& scene) {
             // Only the archive download can resume and so ask for a range. The other three
             // exchanges receive a 206 they didn't request.
             if (scene.exchange == archive) halfCached(scene);
         },
         answering(wrongRange),
         {"更新服务暂时不可用（HTTP 206），请稍后重试", "更新服务暂时不可用（HTTP 206），请稍后重试",
          "更新服务暂时不可用（HTTP 206），请稍后重试", "助手更新服务器返回了无效的续传范围"}},
        {"VerySlowAnswer", {}, verySlowUnderShortLimits, {timedOut, timedOut, timedOut, "too slow"}},
    };
    const std::pair<Exchange, const char*> exchanges[] = {{pluginFeed, "PluginFeed"},
                                                          {package, "Package"},
                                                          {assistantFeed, "AssistantFeed"},
                                                          {archive, "Archive"}};
    // Eight attacks on four exchanges give 32 rows, which with the four above make 36. The names
    // are put together, for example "EndlessBodyOnPackage", and have to stay unique within the
    // suite.
    for (const PerExchange& attack : attacks)
        for (size_t index = 0; index < 4; ++index)
            table.push_back({std::string(attack.name) + "On" + exchanges[index].second,
                             exchanges[index].first, attack.prepare, attack.attack, attack.refusal[index]});
    return table;
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileService, testing::ValuesIn(rows()),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace ovra
