// orvane-bridge on a secured cluster: a nats-server that takes TLS only,
// with client certificates, and one account with a user per host whose
// permissions let it publish only as its host and consume only its host's
// stream; host a shows a user and password, host b an nkey. Certificates
// and the nkey are made by the test with openssl. Beside it, a server in
// operator mode, whose users show a creds file: the operator, account and
// user JWTs are signed by the test, with openssl's ed25519.
#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "bridge_hosts.h"

namespace orvane_test {
namespace {

const char kOpenssl[] = "/usr/bin/openssl";

// Runs openssl with args; fails the test with its output when it fails.
void Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kOpenssl};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// A key and a certificate signed by the test's CA, in dir: name.key, name.pem.
void MakeCert(const std::string& dir, const std::string& name, const std::string& cn,
              const std::string& ext) {
    const std::string base = dir + "/" + name;
    WriteFile(base + ".ext", ext);
    ASSERT_NO_FATAL_FAILURE(
        Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn}));
    ASSERT_NO_FATAL_FAILURE(Openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem",
                                     "-CAkey", dir + "/ca.key", "-CAcreateserial", "-days", "2",
                                     "-out", base + ".pem", "-extfile", base + ".ext"}));
    chmod((base + ".key").c_str(), 0600);
}

// An nkey as NATS writes it: base32 of the prefix bytes, the raw key and
// its CRC-16 (XMODEM), low byte first.
std::string NKeyText(std::vector<unsigned char> bytes, const std::string& raw) {
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    unsigned crc = 0;
    for (unsigned char c : bytes) {
        crc ^= static_cast<unsigned>(c) << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) != 0 ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    bytes.push_back(static_cast<unsigned char>(crc & 0xFF));
    bytes.push_back(static_cast<unsigned char>(crc >> 8));
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

// The kinds of nkey, as the first byte of the public key's bytes.
const unsigned char kOperatorKey = 14 << 3, kAccountKey = 0, kUserKey = 20 << 3;

// An ed25519 key pair made with openssl, in NATS's text: the public key
// ("O...", "A...", "U...") and the seed ("SO...", ...); der, the private
// key's file, signs.
struct NKey {
    std::string pub, seed, der;
};

void NewNKey(const std::string& dir, const std::string& name, unsigned char kind, NKey* k) {
    k->der = dir + "/" + name + ".der";
    ASSERT_NO_FATAL_FAILURE(
        Openssl({"genpkey", "-algorithm", "ed25519", "-outform", "DER", "-out", k->der}));
    chmod(k->der.c_str(), 0600);
    ASSERT_NO_FATAL_FAILURE(Openssl({"pkey", "-inform", "DER", "-in", k->der, "-pubout", "-outform",
                                     "DER", "-out", k->der + ".pub"}));
    const std::string priv = ReadFile(k->der), pubDer = ReadFile(k->der + ".pub");
    ASSERT_GE(priv.size(), 32u);
    ASSERT_GE(pubDer.size(), 32u);
    // The DER forms end in the raw 32 bytes. The seed's prefix packs the seed
    // kind (18 << 3) and the key's kind in two bytes.
    const unsigned char seedKind = 18 << 3;
    k->seed = NKeyText({static_cast<unsigned char>(seedKind | (kind >> 5)),
                        static_cast<unsigned char>((kind & 31) << 3)},
                       priv.substr(priv.size() - 32));
    k->pub = NKeyText({kind}, pubDer.substr(pubDer.size() - 32));
}

// A user nkey made with openssl (ed25519): its seed ("SU...") in seedFile,
// its public key ("U...") in *pub.
void MakeNKey(const std::string& dir, const std::string& seedFile, std::string* pub) {
    NKey k;
    ASSERT_NO_FATAL_FAILURE(NewNKey(dir, "nk", kUserKey, &k));
    WriteFile(seedFile, k.seed + "\n");
    chmod(seedFile.c_str(), 0600);
    unlink(k.der.c_str());
    *pub = k.pub;
}

// Base64 of the URL alphabet without padding, as JWTs are written.
std::string Base64Url(const std::string& in) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : in) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            out += kAlphabet[(buffer >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
    return out;
}

// A JWT of NATS's second version for subject `sub`, issued and signed by
// issuer: claims of `type` with the fields `nats` adds (JSON members).
void Jwt(const std::string& dir, const NKey& issuer, const std::string& sub,
         const std::string& name, const std::string& type, const std::string& nats,
         std::string* out) {
    static int serial = 0;
    const std::string claims =
        "{\"jti\":\"ORVANETEST" + std::to_string(getpid()) + "X" + std::to_string(++serial) +
        "\",\"iat\":" + std::to_string(std::time(nullptr) - 60) + ",\"iss\":\"" + issuer.pub +
        "\",\"name\":\"" + name + "\",\"sub\":\"" + sub + "\",\"nats\":{" + nats +
        (nats.empty() ? "" : ",") + "\"type\":\"" + type + "\",\"version\":2}}";
    const std::string signedPart =
        Base64Url("{\"typ\":\"JWT\",\"alg\":\"ed25519-nkey\"}") + "." + Base64Url(claims);
    WriteFile(dir + "/jwt.in", signedPart);
    ASSERT_NO_FATAL_FAILURE(
        Openssl({"pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", issuer.der, "-in",
                 dir + "/jwt.in", "-out", dir + "/jwt.sig"}));
    *out = signedPart + "." + Base64Url(ReadFile(dir + "/jwt.sig"));
}

// A creds file as NATS's tools write one: the user's JWT, then its seed.
void WriteCreds(const std::string& path, const std::string& jwt, const std::string& seed) {
    WriteFile(path, "-----BEGIN NATS USER JWT-----\n" + jwt +
                        "\n------END NATS USER JWT------\n\n"
                        "************************* IMPORTANT *************************\n"
                        "NKEY Seed printed below can be used to sign and prove identity.\n\n"
                        "-----BEGIN USER NKEY SEED-----\n" +
                        seed + "\n------END USER NKEY SEED------\n");
    chmod(path.c_str(), 0600);
}

// What host h's bridge may do on the cluster, in nats-server's syntax: the
// layout of subjects and streams the bridge uses (CBridgeLayout.h). It
// publishes only as itself, makes and looks at the streams it publishes
// into, reads and acknowledges only the streams into its own host, and takes
// its answers only under its own inbox prefix.
std::string Permissions(const std::string& h, const std::vector<std::string>& nodes) {
    std::string pub = "\"$JS.API.INFO\", \"orvane.*." + h + ".>\"";
    auto add = [&](const std::string& s) { pub += ", \"" + s + "\""; };
    for (const std::string& n : nodes) {
        if (n == h) continue;
        const std::string out = "ORVANE_" + n + "_" + h, in = "ORVANE_" + h + "_" + n;
        for (const std::string& stream : {out, in}) {
            add("$JS.API.STREAM.CREATE." + stream);
            add("$JS.API.STREAM.INFO." + stream);
        }
        add("$JS.API.STREAM.MSG.GET." + in);
        add("$JS.API.CONSUMER.CREATE." + in);
        add("$JS.API.CONSUMER.CREATE." + in + ".>");
        add("$JS.API.CONSUMER.DURABLE.CREATE." + in + ".*");
        add("$JS.API.CONSUMER.INFO." + in + ".*");
        add("$JS.API.CONSUMER.MSG.NEXT." + in + ".*");
        add("$JS.API.CONSUMER.LEADER.STEPDOWN." + in + ".*");
        add("$JS.ACK." + in + ".>");
    }
    return "{ publish: { allow: [" + pub + "] }, subscribe: { allow: [\"_ORVANE_INBOX." + h +
           ".>\"] } }";
}

class BridgeSecureTest : public BridgeHosts {
  protected:
    void SetUp() override {
        if (access(kOpenssl, X_OK) != 0) GTEST_SKIP() << "no " << kOpenssl;
    }

    // Makes the certificates, the secrets and the server's configuration,
    // starts the server and points both hosts' [bridge] sections at it.
    void SetUpSecure() {
        ASSERT_NO_FATAL_FAILURE(SetUpHosts(1));
        // The plain cluster of the fixture is not used.
        nats_.reset();
        tls_ = dir_->path() + "/tls";
        ASSERT_EQ(mkdir(tls_.c_str(), 0700), 0);
        ASSERT_NO_FATAL_FAILURE(
            Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", tls_ + "/ca.key", "-out", tls_ + "/ca.pem", "-days", "2",
                     "-subj", "/CN=orvane test CA"}));
        ASSERT_NO_FATAL_FAILURE(MakeCert(tls_, "server", "localhost",
                                         "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                         "extendedKeyUsage=serverAuth\n"));
        const std::vector<std::string> nodes = {"a", "b"};
        std::string users;
        // a shows a user and its password, b an nkey.
        ASSERT_NO_FATAL_FAILURE(MakeNKey(tls_, tls_ + "/bridge-b.seed", &nkeyB_));
        for (BridgeHost* h : {&a_, &b_}) {
            ASSERT_NO_FATAL_FAILURE(MakeCert(tls_, "bridge-" + h->name, "bridge-" + h->name,
                                             "extendedKeyUsage=clientAuth\n"));
            std::string auth;
            if (h == &a_) {
                password_ = "pw-a-" + std::to_string(getpid());
                const std::string pwFile = tls_ + "/bridge-a.password";
                WriteFile(pwFile, password_ + "\n");
                chmod(pwFile.c_str(), 0600);
                users += "      { user: \"bridge-a\", password: \"" + password_ + "\", ";
                auth = "nats_user = bridge-a\nnats_password_file = " + pwFile + "\n";
            } else {
                users += "      { nkey: \"" + nkeyB_ + "\", ";
                auth = "nats_nkey = " + nkeyB_ + "\nnats_nkey_seed_file = " + tls_ +
                       "/bridge-b.seed\n";
            }
            users += "permissions: " + Permissions(h->name, nodes) + " }\n";
            // The bridge's keys go first: the first of two lines of a key counts.
            const std::string keys = "nats_url = tls://127.0.0.1:" + std::to_string(port_) + "\n" +
                                     auth + "nats_ca_file = " + tls_ + "/ca.pem" +
                                     "\nnats_cert_file = " + tls_ + "/bridge-" + h->name + ".pem" +
                                     "\nnats_key_file = " + tls_ + "/bridge-" + h->name + ".key\n";
            std::string text = ReadFile(h->env.cfgFile());
            text.insert(text.find("[bridge]\n") + 9, keys);
            h->env.WriteRaw(text);
        }
        ASSERT_NO_FATAL_FAILURE(StartServer(users));
    }

    void StartServer(const std::string& users) {
        const std::string conf = dir_->path() + "/secure.conf";
        log_ = dir_->path() + "/secure.log";
        WriteFile(conf,
                  "server_name: secure0\n"
                  "listen: 127.0.0.1:" +
                      std::to_string(port_) +
                      "\n"
                      "jetstream { store_dir: \"" +
                      dir_->path() +
                      "/secure-store\" }\n"
                      "tls {\n  cert_file: \"" +
                      tls_ + "/server.pem\"\n  key_file: \"" + tls_ +
                      "/server.key\"\n  ca_file: \"" + tls_ +
                      "/ca.pem\"\n  verify: true\n  timeout: 10\n}\n"
                      "accounts {\n  ORVANE {\n    jetstream: enabled\n    users: [\n" +
                      users + "    ]\n  }\n}\n");
        server_.reset(new ChildProcess);
        ASSERT_TRUE(server_->Start({NatsServerPath(), "-c", conf, "-l", log_}, log_ + ".out",
                                   log_ + ".err"));
        ASSERT_TRUE(WaitForText(log_, "Server is ready", kShortPatienceMs))
            << ReadFile(log_) << ReadFile(log_ + ".err");
    }

    void TearDown() override {
        BridgeHosts::TearDown();
        server_.reset();
    }

    // A client connection to the server with the CA and, when cert names
    // one, that client certificate: as user "bridge-a" with password, as
    // "nkey-b" with b's nkey, or with no credentials when user is empty.
    natsStatus ConnectAs(const std::string& user, const std::string& password,
                         const std::string& cert, natsConnection** nc, bool tls = true) {
        natsOptions* o = nullptr;
        natsOptions_Create(&o);
        const std::string url =
            std::string(tls ? "tls" : "nats") + "://127.0.0.1:" + std::to_string(port_);
        natsOptions_SetURL(o, url.c_str());
        natsOptions_SetMaxReconnect(o, 0);
        if (tls) {
            natsOptions_SetSecure(o, true);
            natsOptions_LoadCATrustedCertificates(o, (tls_ + "/ca.pem").c_str());
        }
        if (!cert.empty()) {
            natsOptions_LoadCertificatesChain(o, (tls_ + "/" + cert + ".pem").c_str(),
                                              (tls_ + "/" + cert + ".key").c_str());
        }
        if (user == "nkey-b") {
            natsOptions_SetNKeyFromSeed(o, nkeyB_.c_str(), (tls_ + "/bridge-b.seed").c_str());
        } else if (!user.empty()) {
            natsOptions_SetUserInfo(o, user.c_str(), password.c_str());
        }
        // A bridge's user takes its answers under its host's inbox prefix.
        if (!user.empty()) {
            const std::string host = user.substr(user.size() - 1);
            natsOptions_SetCustomInboxPrefix(o, ("_ORVANE_INBOX." + host).c_str());
        }
        natsStatus s = natsConnection_Connect(nc, o);
        natsOptions_Destroy(o);
        return s;
    }

    // Held until the test ends, so that no other program takes it meanwhile.
    orvane_nats::HeldPorts held_{1};
    int port_ = held_[0];
    std::string tls_, log_;
    std::string password_, nkeyB_;
    std::unique_ptr<ChildProcess> server_;
};

TEST_F(BridgeSecureTest, StrangersAreRefusedAndEachHostSpeaksOnlyAsItself) {
    ASSERT_NO_FATAL_FAILURE(SetUpSecure());
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));

    // Strangers: no TLS, no client certificate, no credentials, a wrong password.
    struct Stranger {
        const char* what;
        const char* user;
        const char* password;
        const char* cert;
        bool tls;
    };
    const Stranger strangers[] = {
        {"plain connection", "bridge-a", "", "bridge-a", false},
        {"no client certificate", "bridge-a", "", "", true},
        {"no credentials", "", "", "bridge-a", true},
        {"wrong password", "bridge-a", "guess", "bridge-a", true},
    };
    for (const Stranger& s : strangers) {
        natsConnection* nc = nullptr;
        const std::string pw = *s.password == '\0' && *s.user != '\0' ? password_ : s.password;
        EXPECT_NE(ConnectAs(s.user, pw, s.cert, &nc, s.tls), NATS_OK) << s.what;
        natsConnection_Destroy(nc);
    }

    // The bridges work: requests from b to a, each answered back.
    std::string lb = StartRecv(a_, "LoadBalTask", true);
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", 20, {"--replies"});
    std::string r = SenderResult(s, kPatienceMs);
    EXPECT_TRUE(Contains(r, "exit 0\n") && Contains(r, "replies 20 bad 0")) << r << "\n"
                                                                            << a_.Log() << b_.Log();
    EXPECT_EQ(OfSender(WaitLines(lb, 20), "ConnectionTask"), Expected("ConnectionTask", 0, 20));

    // b's nkey: no publishing as another host, no reading of the stream
    // into a, no deleting.
    std::string conn = StartRecv(b_, "ConnectionTask", false);
    natsConnection* nc = nullptr;
    // A handshake that a loaded machine stretches past the server's time
    // for it is refused too; a key that does not work fails every try.
    natsStatus connected = NATS_ERR;
    for (int tries = 0; tries < 3 && connected != NATS_OK; ++tries)
        connected = ConnectAs("nkey-b", "", "bridge-b", &nc);
    ASSERT_EQ(connected, NATS_OK) << ReadFile(log_);
    jsCtx* js = nullptr;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 1000;
    ASSERT_EQ(natsConnection_JetStream(&js, nc, &jo), NATS_OK);
    natsMsg* msg = nullptr;
    ASSERT_EQ(natsMsg_Create(&msg, "orvane.b.a.ConnectionTask", nullptr, "forged", 6), NATS_OK);
    natsMsgHeader_Set(msg, "Orvane-Type", "5");
    natsMsgHeader_Set(msg, "Orvane-Src", "LoadBalTask");
    natsMsgHeader_Set(msg, "Orvane-Node", "a");
    jsPubAck* pa = nullptr;
    EXPECT_NE(js_PublishMsg(&pa, js, msg, nullptr, nullptr), NATS_OK);
    jsPubAck_Destroy(pa);
    natsMsg_Destroy(msg);
    natsSubscription* sub = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    EXPECT_NE(js_PullSubscribe(&sub, js, "orvane.a.b.>", "thief", nullptr, nullptr, &jerr),
              NATS_OK);
    natsSubscription_Destroy(sub);
    EXPECT_NE(js_DeleteStream(js, "ORVANE_a_b", nullptr, nullptr), NATS_OK);
    EXPECT_NE(js_DeleteStream(js, "ORVANE_b_a", nullptr, nullptr), NATS_OK);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    // The server says what it refused, and to whom.
    for (const char* subject : {"orvane.b.a.ConnectionTask", "$JS.API.STREAM.DELETE.ORVANE_a_b"}) {
        EXPECT_TRUE(Contains(ReadFile(log_), "Publish Violation - Nkey \"" + nkeyB_ +
                                                 "\", Subject \"" + subject + "\""))
            << subject << "\n"
            << ReadFile(log_);
    }

    // The streams are still there and still carry: a's answer path and b's.
    ChildProcess* more = StartSend(a_, "LocalOnly", "ConnectionTask", 5);
    EXPECT_TRUE(Contains(SenderResult(more, kPatienceMs), "exit 0"));
    std::vector<std::string> got = WaitLines(conn, 5);
    EXPECT_EQ(OfSender(got, "-"), Expected("-", 0, 5));
    EXPECT_EQ(got.size(), 5u) << "a forged message came through";

    // No secret in the log, the status or the bridges' command lines.
    for (BridgeHost* h : {&a_, &b_}) {
        const std::string cmdline =
            ReadFile("/proc/" + std::to_string(h->bridge->pid()) + "/cmdline");
        const std::string seed = ReadFile(tls_ + "/bridge-b.seed");
        for (const std::string& secret : {password_, seed.substr(0, seed.size() - 1)}) {
            EXPECT_FALSE(Contains(h->Log(), secret)) << h->Log();
            EXPECT_FALSE(Contains(cmdline, secret)) << cmdline;
        }
        EXPECT_TRUE(Contains(h->Log(), "connected\ttls://127.0.0.1:" + std::to_string(port_)))
            << h->Log();
    }
}

// A server that refuses the bridge (wrong password, a server certificate
// of another CA, no TLS where the server requires it, no client
// certificate): waiting does not cure it, so the bridge ends with status 1
// after a line at priority err.
TEST_F(BridgeSecureTest, RefusedCredentialsEndTheBridge) {
    ASSERT_NO_FATAL_FAILURE(SetUpSecure());
    ASSERT_NO_FATAL_FAILURE(
        Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", tls_ + "/other.key", "-out", tls_ + "/other.pem", "-days",
                 "2", "-subj", "/CN=another CA"}));
    const std::string pwFile = tls_ + "/bridge-a.password";
    const std::string good = ReadFile(a_.env.cfgFile());
    const std::string url = "tls://127.0.0.1:" + std::to_string(port_);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> changes;  // to a's configuration
        std::string password;
    };
    const Case cases[] = {
        {"wrong password", {}, "not-the-password"},
        {"another CA", {{"/ca.pem", "/other.pem"}}, password_},
        {"no TLS",
         {{"nats_url = tls://", "nats_url = nats://"},
          {"nats_ca_file", "unused_ca"},
          {"nats_cert_file", "unused_cert"},
          {"nats_key_file", "unused_key"}},
         password_},
        {"no client certificate",
         {{"nats_cert_file", "unused_cert"}, {"nats_key_file", "unused_key"}},
         password_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = good;
        for (const auto& ch : c.changes)
            text.replace(text.find(ch.first), ch.first.size(), ch.second);
        a_.env.WriteRaw(text);
        WriteFile(pwFile, c.password + "\n");
        chmod(pwFile.c_str(), 0600);
        RunResult r =
            RunProgram({BinPath("orvane-bridge"), "-busini", a_.env.cfgFile()}, kShortPatienceMs);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, "CBridge::Connect \trefused by the cluster\t")) << r.err;
        EXPECT_FALSE(Contains(r.err, c.password)) << r.err;
    }
}

// A server in operator mode: it trusts the test's operator, knows one
// account (with JetStream) and takes any user that account signed. Each
// bridge shows a creds file of its own user; a user of an account the
// server does not know, or a creds file whose seed is not the user's, is
// refused at start, with the bridge's line and no seed in it.
TEST_F(BridgeSecureTest, CredsFilesOfAnOperatorsAccountCarryAndOthersAreRefused) {
    ASSERT_NO_FATAL_FAILURE(SetUpHosts(1));
    nats_.reset();
    const std::string keys = dir_->path() + "/keys";
    ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
    NKey op, sys, account, stranger;
    ASSERT_NO_FATAL_FAILURE(NewNKey(keys, "operator", kOperatorKey, &op));
    ASSERT_NO_FATAL_FAILURE(NewNKey(keys, "system", kAccountKey, &sys));
    ASSERT_NO_FATAL_FAILURE(NewNKey(keys, "account", kAccountKey, &account));
    ASSERT_NO_FATAL_FAILURE(NewNKey(keys, "stranger", kAccountKey, &stranger));
    // JetStream wants a system account beside the bridges'.
    std::string opJwt, sysJwt, accountJwt;
    ASSERT_NO_FATAL_FAILURE(Jwt(keys, op, sys.pub, "SYS", "account", "", &sysJwt));
    ASSERT_NO_FATAL_FAILURE(Jwt(keys, op, op.pub, "orvane-test", "operator", "", &opJwt));
    const std::string limits =
        "\"limits\":{\"subs\":-1,\"data\":-1,\"payload\":-1,\"imports\":-1,"
        "\"exports\":-1,\"wildcards\":true,\"conn\":-1,\"leaf\":-1,\"mem_storage\":-1,"
        "\"disk_storage\":-1,\"streams\":-1,\"consumer\":-1}";
    ASSERT_NO_FATAL_FAILURE(Jwt(keys, op, account.pub, "ORVANE", "account", limits, &accountJwt));
    const std::string userLimits =
        "\"pub\":{},\"sub\":{},\"subs\":-1,\"data\":-1,"
        "\"payload\":-1";
    // A creds file for a user of issuer's account, its seed that of user.
    auto creds = [&](const std::string& file, const NKey& issuer, const NKey& user) {
        std::string jwt;
        Jwt(keys, issuer, user.pub, file, "user", userLimits, &jwt);
        WriteCreds(keys + "/" + file + ".creds", jwt, user.seed);
        return keys + "/" + file + ".creds";
    };
    NKey users[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(NewNKey(keys, "user" + std::to_string(i), kUserKey, &users[i]));
    }
    const std::string credsA = creds("bridge-a", account, users[0]);
    const std::string credsB = creds("bridge-b", account, users[1]);
    const std::string strangerCreds = creds("stranger", stranger, users[2]);
    // b's JWT with the seed of another user: the server's nonce is signed by
    // a key that is not the JWT's subject.
    std::string jwtB = ReadFile(credsB);
    jwtB = jwtB.substr(jwtB.find('\n') + 1);
    jwtB = jwtB.substr(0, jwtB.find('\n'));
    const std::string wrongSeed = keys + "/wrong-seed.creds";
    WriteCreds(wrongSeed, jwtB, users[2].seed);
    ASSERT_FALSE(HasFailure());

    WriteFile(keys + "/operator.jwt", opJwt);
    const std::string conf = dir_->path() + "/operator.conf";
    log_ = dir_->path() + "/operator.log";
    WriteFile(conf, "server_name: operator0\nlisten: 127.0.0.1:" + std::to_string(port_) +
                        "\njetstream { store_dir: \"" + dir_->path() +
                        "/operator-store\" }\noperator: \"" + keys +
                        "/operator.jwt\"\nsystem_account: " + sys.pub +
                        "\nresolver: MEMORY\nresolver_preload: {\n  " + sys.pub + ": \"" + sysJwt +
                        "\"\n  " + account.pub + ": \"" + accountJwt + "\"\n}\n");
    server_.reset(new ChildProcess);
    ASSERT_TRUE(
        server_->Start({NatsServerPath(), "-c", conf, "-l", log_}, log_ + ".out", log_ + ".err"));
    ASSERT_TRUE(WaitForText(log_, "Server is ready", kShortPatienceMs))
        << ReadFile(log_) << ReadFile(log_ + ".err");

    const std::string url = "nats://127.0.0.1:" + std::to_string(port_);
    for (BridgeHost* h : {&a_, &b_}) {
        std::string text = ReadFile(h->env.cfgFile());
        text.insert(text.find("[bridge]\n") + 9, "nats_url = " + url + "\nnats_creds_file = " +
                                                     (h == &a_ ? credsA : credsB) + "\n");
        h->env.WriteRaw(text);
    }
    const std::string good = ReadFile(a_.env.cfgFile());
    ASSERT_NO_FATAL_FAILURE(StartBridge(a_));
    ASSERT_NO_FATAL_FAILURE(StartBridge(b_));
    std::string lb = StartRecv(a_, "LoadBalTask", true);
    ChildProcess* s = StartSend(b_, "ConnectionTask", "LoadBalTask", 5, {"--replies"});
    std::string r = SenderResult(s, kPatienceMs);
    EXPECT_TRUE(Contains(r, "exit 0\n") && Contains(r, "replies 5 bad 0")) << r << "\n"
                                                                           << a_.Log() << b_.Log();
    EXPECT_EQ(OfSender(WaitLines(lb, 5), "ConnectionTask"), Expected("ConnectionTask", 0, 5));
    for (BridgeHost* h : {&a_, &b_}) {
        EXPECT_TRUE(Contains(h->Log(), "connected\t" + url)) << h->Log();
    }

    // a's bridge ends, so that the next holds a's stand-ins.
    a_.bridge->Kill(SIGTERM);
    a_.bridge->Wait(kShortPatienceMs);
    const struct {
        const char* what;
        std::string file;
    } refused[] = {{"user of an unknown account", strangerCreds}, {"wrong seed", wrongSeed}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        std::string text = good;
        text.replace(text.find(credsA), credsA.size(), c.file);
        a_.env.WriteRaw(text);
        RunResult run =
            RunProgram({BinPath("orvane-bridge"), "-busini", a_.env.cfgFile()}, kShortPatienceMs);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(Contains(run.err, "CBridge::Connect \trefused by the cluster\t" + url))
            << run.err;
        for (const std::string& seed : {users[0].seed, users[1].seed, users[2].seed})
            EXPECT_FALSE(Contains(run.err, seed)) << run.err;
    }
    // The server tells why, for each of the two.
    const std::string serverLog = ReadFile(log_);
    const std::string authError = "orvane-bridge a\" - authentication error";
    int authErrors = 0;
    for (size_t at = serverLog.find(authError); at != std::string::npos;
         at = serverLog.find(authError, at + 1))
        ++authErrors;
    EXPECT_EQ(authErrors, 2) << serverLog;
    for (BridgeHost* h : {&a_, &b_}) {
        for (const std::string& seed : {users[0].seed, users[1].seed, users[2].seed})
            EXPECT_FALSE(Contains(h->Log(), seed)) << h->Log();
    }
}

}  // namespace
}  // namespace orvane_test
