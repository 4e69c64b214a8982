// The web viewer's port against browsers, well-made and hostile: its kept identity, its page, its
// refusals, and browser phones over the WebSocket and the stream, through the real advertiser and
// session on loopback.

#include "platform/peer/ControlMessage.h"
#include "platform/peer/PersistentIdentity.h"
#include "platform/peer/WebSite.h"
#include "support/PeerHarness.h"
#include "support/RawPhone.h"
#include "support/WebClient.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <malloc.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace glasswing;
using test::kWait;
using test::PeerHarness;
using test::RawPhone;
using test::WebClient;

namespace {

constexpr char kCodeAlphabet[] = "ACDEFGHJKMNPQRTUVWXY3479";

// The Mac's side with its web viewer open on a port the system picks.
struct WebMac {
    explicit WebMac(PeerHarness::Answer answer = PeerHarness::Answer::Accept,
                    const peer::PeerLimits& limits = test::quickLimits())
        : mac(limits, answer)
        , identity(peer::PersistentIdentity::make(QStringLiteral("localhost")))
    {
        mac.advertiser.startWebViewer(0, identity.certificate, identity.privateKey, QStringLiteral(":/viewer"));
    }
    quint16 port() const { return mac.advertiser.webPort(); }
    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(port()); }
    QByteArray origin() const { return "https://" + host(); }

    PeerHarness mac;
    peer::PersistentIdentity identity;
};

QByteArray resource(const QString& name)
{
    QFile file(QStringLiteral(":/viewer/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray fileMode(const QString& path)
{
    struct stat status { };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return "missing";
    return QByteArray::number(status.st_mode & 07777, 8);
}

QByteArray upgradeRequest(const QByteArray& host, const QByteArray& origin, const QByteArray& path = "/session")
{
    return "GET " + path + " HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        + (origin.isEmpty() ? QByteArray() : "Origin: " + origin + "\r\n") + "\r\n";
}

QByteArray streamRequest(const QByteArray& host, const QByteArray& body)
{
    return "POST /stream HTTP/1.1\r\nHost: " + host + "\r\nOrigin: https://" + host
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
        + body;
}

QJsonObject json(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

bool isCode(const QString& code)
{
    if (code.size() != 4)
        return false;
    for (const QChar c : code) {
        if (c.unicode() > 0x7f || !std::strchr(kCodeAlphabet, char(c.unicode())) || c.unicode() == 0)
            return false;
    }
    return true;
}

// Proves that the web port still serves: a new browser from another address gets the page.
void thePageStillLoads(WebMac& web, const QHostAddress& from = QHostAddress(QStringLiteral("127.0.0.9")))
{
    WebClient witness(web.port(), "GET / HTTP/1.1\r\nHost: " + web.host() + "\r\n\r\n", from);
    QVERIFY(witness.waitForClose());
    QCOMPARE(witness.status(), 200);
    QCOMPARE(witness.body(), resource(QStringLiteral("index.html")));
}

// This process's resident memory now, with what was freed handed back first.
long residentKiB()
{
    ::malloc_trim(0);
    return test::residentMemoryKiB();
}

} // namespace

class WebListenerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void theIdentityIsKeptFromRunToRun();
    void theIdentityIsMadeAnewOnlyWhenItMustBe_data();
    void theIdentityIsMadeAnewOnlyWhenItMustBe();
    void aFailedWriteKeepsTheStoredIdentity();
    void aFolderThatCannotBeWrittenStillServes();

    void thePreferredPortIsTakenWhenFree();
    void aTakenPortGivesWayToAnother();

    void everyFileOfThePageIsServed();
    void requestsAreAnsweredOrRefused_data();
    void requestsAreAnsweredOrRefused();
    void aHeadThatNeverEndsIsClosed_data();
    void aHeadThatNeverEndsIsClosed();
    void manyConnectionsFromOneAddressAreRefused();
    void hostileConnectionsKeepMemoryBounded();

    void aBrowserJoinsOverTheWebSocket();
    void aBrowserJoinsOverTheStream_data();
    void aBrowserJoinsOverTheStream();
    void aStreamThatTalksBackOrStopsTakingIsCutOff_data();
    void aStreamThatTalksBackOrStopsTakingIsCutOff();
    void aNewIdentityTakesNewConnectionsOnly();
};

void WebListenerTest::initTestCase()
{
    // The page's files are in the resources the app is built with.
    for (const QByteArray& path : peer::WebSite::pagePaths()) {
        const QString name = path == "/" ? QStringLiteral("index.html") : QString::fromLatin1(path.mid(1));
        QVERIFY2(!resource(name).isEmpty(), qPrintable(name));
    }
}

void WebListenerTest::theIdentityIsKeptFromRunToRun()
{
    QTemporaryDir home;
    const QString path = home.path() + QStringLiteral("/data/com.tessaro.Glasswing/web-identity.pem");
    const peer::PersistentIdentity first = peer::PersistentIdentity::loadOrMake(path, QStringLiteral("studio"));
    QVERIFY(!first.isNull());
    QVERIFY(first.made);
    QVERIFY(first.stored);
    QCOMPARE(first.problem, QString());
    QCOMPARE(fileMode(path), QByteArray("600"));
    QCOMPARE(fileMode(QFileInfo(path).absolutePath()), QByteArray("700"));

    const peer::PersistentIdentity second = peer::PersistentIdentity::loadOrMake(path, QStringLiteral("studio"));
    QVERIFY(!second.made);
    QVERIFY(second.stored);
    QCOMPARE(second.fingerprint(), first.fingerprint());
    QCOMPARE(second.publicKeyPin(), first.publicKeyPin());
    QCOMPARE(second.privateKey.toPem(), first.privateKey.toPem());

    // What a browser asks of it: a P-256 key, serverAuth, no CA, its names, at most 825 days.
    QCOMPARE(first.fingerprint().size(), 32);
    QCOMPARE(QByteArray::fromBase64(first.publicKeyPin()).size(), 32);
    // The pin is of the SubjectPublicKeyInfo, as Qt writes the public key in DER.
    QCOMPARE(first.publicKeyPin(),
             QCryptographicHash::hash(first.certificate.publicKey().toDer(), QCryptographicHash::Sha256).toBase64());
    QCOMPARE(first.privateKey.algorithm(), QSsl::Ec);
    QCOMPARE(first.privateKey.length(), 256);
    const QMultiMap<QSsl::AlternativeNameEntryType, QString> names = first.certificate.subjectAlternativeNames();
    QVERIFY(names.values(QSsl::DnsEntry).contains(QStringLiteral("studio.local")));
    QVERIFY(names.values(QSsl::DnsEntry).contains(QStringLiteral("studio")));
    QVERIFY(names.values(QSsl::DnsEntry).contains(QStringLiteral("localhost")));
    QVERIFY(names.values(QSsl::IpAddressEntry).contains(QStringLiteral("127.0.0.1")));
    const qint64 days = first.certificate.effectiveDate().daysTo(first.certificate.expiryDate());
    QVERIFY2(days <= 825 && days >= 824, qPrintable(QString::number(days)));
    QVERIFY(first.certificate.effectiveDate() < QDateTime::currentDateTimeUtc().addSecs(-3000));
    const QString text = first.certificate.toText();
    QVERIFY2(text.contains(QStringLiteral("TLS Web Server Authentication")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("CA:FALSE")), qPrintable(text));
}

void WebListenerTest::theIdentityIsMadeAnewOnlyWhenItMustBe_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("said"); // whether the reason is given

    QTest::newRow("missing") << "missing" << false;
    QTest::newRow("not PEM") << "garbage" << true;
    QTest::newRow("empty") << "empty" << true;
    QTest::newRow("certificate without its key") << "certificate only" << true;
    QTest::newRow("certificate of another key") << "mismatched" << true;
    QTest::newRow("expiring within 30 days") << "expiring" << true;
    QTest::newRow("expired") << "expired" << true;
    QTest::newRow("a FIFO in its place") << "fifo" << true;
    QTest::newRow("larger than any identity") << "huge" << true;
    QTest::newRow("renewal asked for") << "renew" << false;
}

void WebListenerTest::theIdentityIsMadeAnewOnlyWhenItMustBe()
{
    QFETCH(QString, what);
    QFETCH(bool, said);
    QTemporaryDir folder;
    const QString path = folder.path() + QStringLiteral("/web-identity.pem");
    const peer::PersistentIdentity old = peer::PersistentIdentity::make(QStringLiteral("studio"));
    const peer::PersistentIdentity other = peer::PersistentIdentity::make(QStringLiteral("studio"));
    const auto write = [&](const QByteArray& bytes) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    if (what == QStringLiteral("garbage"))
        write("-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n");
    else if (what == QStringLiteral("empty"))
        write({});
    else if (what == QStringLiteral("certificate only"))
        write(old.certificate.toPem());
    else if (what == QStringLiteral("mismatched"))
        write(other.privateKey.toPem() + old.certificate.toPem());
    else if (what == QStringLiteral("expiring"))
        QVERIFY(peer::PersistentIdentity::make(QStringLiteral("studio"), std::chrono::hours(24 * 29)).save(path));
    else if (what == QStringLiteral("expired"))
        QVERIFY(peer::PersistentIdentity::make(QStringLiteral("studio"), std::chrono::seconds(-60)).save(path));
    else if (what == QStringLiteral("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (what == QStringLiteral("huge"))
        write(old.privateKey.toPem() + old.certificate.toPem() + QByteArray(128 * 1024, '\n'));
    else if (what == QStringLiteral("renew"))
        QVERIFY(old.save(path));
    const QByteArray before = QFile::exists(path) && what != QStringLiteral("fifo") ? [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }()
                                                                                     : QByteArray();

    const peer::PersistentIdentity made
        = peer::PersistentIdentity::loadOrMake(path, QStringLiteral("studio"), what == QStringLiteral("renew"));
    QVERIFY(!made.isNull());
    QVERIFY(made.made);
    QVERIFY(made.stored);
    QCOMPARE(!made.problem.isEmpty(), said);
    QVERIFY(made.fingerprint() != old.fingerprint());
    QVERIFY(made.fingerprint() != other.fingerprint());
    QCOMPARE(fileMode(path), QByteArray("600"));
    // What was written is what the next start reads.
    const peer::PersistentIdentity again = peer::PersistentIdentity::loadOrMake(path, QStringLiteral("studio"));
    QVERIFY(!again.made);
    QCOMPARE(again.fingerprint(), made.fingerprint());
    QVERIFY(before.isEmpty() || !before.contains(made.certificate.toPem()));
}

void WebListenerTest::aFailedWriteKeepsTheStoredIdentity()
{
    QTemporaryDir folder;
    const QString path = folder.path() + QStringLiteral("/web-identity.pem");
    const peer::PersistentIdentity kept = peer::PersistentIdentity::loadOrMake(path, QStringLiteral("studio"));
    QVERIFY(kept.stored);

    // A disk that takes no more bytes: every write of a file fails (as a full disk would).
    const sighandler_t previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit none{0, limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);
    const peer::PersistentIdentity renewed = peer::PersistentIdentity::loadOrMake(path, QStringLiteral("studio"), true);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous);

    QVERIFY(!renewed.isNull());
    QVERIFY(!renewed.stored);
    QVERIFY2(renewed.problem.contains(QStringLiteral("not stored")), qPrintable(renewed.problem));
    QVERIFY(renewed.fingerprint() != kept.fingerprint());
    // The file is the old identity, whole, and nothing was left beside it.
    const peer::PersistentIdentity again = peer::PersistentIdentity::loadOrMake(path, QStringLiteral("studio"));
    QVERIFY(!again.made);
    QCOMPARE(again.fingerprint(), kept.fingerprint());
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QStringLiteral("web-identity.pem")});
}

void WebListenerTest::aFolderThatCannotBeWrittenStillServes()
{
    QTemporaryDir home;
    // A file where the folder should be: nothing can be made there, by anyone.
    QFile blocker(home.path() + QStringLiteral("/data"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = home.path() + QStringLiteral("/data/com.tessaro.Glasswing/web-identity.pem");
    const peer::PersistentIdentity identity = peer::PersistentIdentity::loadOrMake(path, QStringLiteral("studio"));
    QVERIFY(!identity.isNull());
    QVERIFY(!identity.stored);
    QVERIFY2(identity.problem.contains(QStringLiteral("not stored")), qPrintable(identity.problem));

    PeerHarness mac;
    QVERIFY(mac.advertiser.startWebViewer(0, identity.certificate, identity.privateKey, QStringLiteral(":/viewer")));
    WebClient browser(mac.advertiser.webPort(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY(browser.waitForClose());
    QCOMPARE(browser.status(), 200);
    QCOMPARE(browser.socket().peerCertificate(), identity.certificate);
}

void WebListenerTest::thePreferredPortIsTakenWhenFree()
{
    const peer::PersistentIdentity identity = peer::PersistentIdentity::make(QStringLiteral("localhost"));
    // The first start takes any port; each start after it takes that one again, even with the
    // last run's closed connections lingering (the Mac closes first, so they wait on its side).
    quint16 port = 0;
    for (int run = 0; run < 3; ++run) {
        PeerHarness mac;
        QVERIFY(
            mac.advertiser.startWebViewer(port, identity.certificate, identity.privateKey, QStringLiteral(":/viewer")));
        if (run == 0)
            port = mac.advertiser.webPort();
        QVERIFY(port != 0);
        QCOMPARE(mac.advertiser.webPort(), port);
        WebClient browser(port, "GET /icon.svg HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QVERIFY(browser.waitForClose());
        QCOMPARE(browser.status(), 200);
    }
}

void WebListenerTest::aTakenPortGivesWayToAnother()
{
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::Any));
    const peer::PersistentIdentity identity = peer::PersistentIdentity::make(QStringLiteral("localhost"));
    PeerHarness mac;
    QVERIFY(mac.advertiser.startWebViewer(other.serverPort(), identity.certificate, identity.privateKey,
                                          QStringLiteral(":/viewer")));
    QVERIFY(mac.advertiser.webPort() != 0);
    QVERIFY(mac.advertiser.webPort() != other.serverPort());
    QVERIFY(mac.advertiser.webPort() != mac.advertiser.port());
    WebClient browser(mac.advertiser.webPort(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY(browser.waitForClose());
    QCOMPARE(browser.status(), 200);
}

void WebListenerTest::everyFileOfThePageIsServed()
{
    WebMac web;
    const QHash<QByteArray, QByteArray> types{{"/", "text/html; charset=utf-8"},
                                              {"/viewer.js", "text/javascript; charset=utf-8"},
                                              {"/viewer.css", "text/css; charset=utf-8"},
                                              {"/plist.js", "text/javascript; charset=utf-8"},
                                              {"/icon.svg", "image/svg+xml"}};
    for (const QByteArray& path : peer::WebSite::pagePaths()) {
        const QString name = path == "/" ? QStringLiteral("index.html") : QString::fromLatin1(path.mid(1));
        for (const QByteArray& method : {QByteArray("GET"), QByteArray("HEAD")}) {
            WebClient browser(web.port(), method + ' ' + path + " HTTP/1.1\r\nHost: " + web.host() + "\r\n\r\n");
            QVERIFY(browser.waitForClose());
            QCOMPARE(browser.status(), 200);
            QCOMPARE(browser.header("content-type").value_or(""), types.value(path));
            QCOMPARE(browser.header("content-length").value_or(""), QByteArray::number(resource(name).size()));
            QCOMPARE(browser.body(), method == "GET" ? resource(name) : QByteArray());
            QCOMPARE(browser.header("cache-control").value_or(""), QByteArray("no-store"));
            QCOMPARE(browser.header("x-content-type-options").value_or(""), QByteArray("nosniff"));
            QCOMPARE(browser.header("referrer-policy").value_or(""), QByteArray("no-referrer"));
            QCOMPARE(browser.header("connection").value_or(""), QByteArray("close"));
            const QByteArray policy = browser.header("content-security-policy").value_or("");
            QVERIFY2(policy.startsWith("default-src 'none'; script-src 'self';"), policy.constData());
            QVERIFY(policy.contains("frame-ancestors 'none'"));
        }
    }
}

void WebListenerTest::requestsAreAnsweredOrRefused_data()
{
    QTest::addColumn<QByteArray>("request"); // HOST stands for the Mac's host and web port
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("allow");

    const auto get = [](const QByteArray& target) { return "GET " + target + " HTTP/1.1\r\nHost: HOST\r\n\r\n"; };
    QTest::newRow("the page") << get("/") << 200 << QByteArray();
    QTest::newRow("a query is no other file") << get("/viewer.js?v=2") << 200 << QByteArray();
    QTest::newRow("HTTP/1.0") << QByteArray("GET /plist.js HTTP/1.0\r\n\r\n") << 200 << QByteArray();

    // Nothing outside the list, however the path is spelled.
    QTest::newRow("dot-dot") << get("/../../../../etc/passwd") << 404 << QByteArray();
    QTest::newRow("dot-dot inside") << get("/viewer/../../etc/passwd") << 404 << QByteArray();
    QTest::newRow("percent-encoded dots") << get("/%2e%2e/%2e%2e/etc/passwd") << 404 << QByteArray();
    QTest::newRow("double-encoded dots") << get("/%252e%252e/%252e%252e/etc/passwd") << 404 << QByteArray();
    QTest::newRow("encoded slash") << get("/..%2f..%2fetc%2fpasswd") << 404 << QByteArray();
    QTest::newRow("overlong UTF-8 dot") << get("/%c0%ae%c0%ae/etc/passwd") << 404 << QByteArray();
    QTest::newRow("encoded NUL") << get("/viewer.js%00.png") << 404 << QByteArray();
    QTest::newRow("backslashes") << get("/..\\..\\etc\\passwd") << 404 << QByteArray();
    QTest::newRow("encoded backslashes") << get("/%5c..%5c..%5cetc%5cpasswd") << 404 << QByteArray();
    QTest::newRow("dot segment before a file") << get("/./viewer.js") << 404 << QByteArray();
    QTest::newRow("a file's own name") << get("/index.html") << 404 << QByteArray();
    QTest::newRow("another case") << get("/VIEWER.JS") << 404 << QByteArray();
    QTest::newRow("a trailing slash") << get("/viewer.js/") << 404 << QByteArray();
    QTest::newRow("a resource path") << get("/:/viewer/index.html") << 404 << QByteArray();
    QTest::newRow("double slash") << get("//etc/passwd") << 400 << QByteArray();
    QTest::newRow("absolute-form URL") << get("https://HOST/viewer.js") << 400 << QByteArray();
    QTest::newRow("absolute-form file URL") << get("file:///etc/passwd") << 400 << QByteArray();
    QTest::newRow("relative path") << get("viewer.js") << 400 << QByteArray();
    QTest::newRow("asterisk") << QByteArray("OPTIONS * HTTP/1.1\r\nHost: HOST\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("a raw NUL") << QByteArray("GET /viewer.js") + '\0'
            + QByteArray(".png HTTP/1.1\r\nHost: HOST\r\n\r\n")
                               << 400 << QByteArray();
    QTest::newRow("a space in the path") << get("/viewer .js") << 400 << QByteArray();

    // Other methods.
    QTest::newRow("POST the page") << QByteArray("POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n") << 405
                                   << QByteArray("GET, HEAD");
    QTest::newRow("PUT a file") << QByteArray("PUT /viewer.js HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n")
                                << 405 << QByteArray("GET, HEAD");
    QTest::newRow("DELETE the session") << QByteArray("DELETE /session HTTP/1.1\r\nHost: HOST\r\n\r\n") << 405
                                        << QByteArray("GET");
    QTest::newRow("GET the stream") << get("/stream") << 405 << QByteArray("POST");
    QTest::newRow("OPTIONS the stream") << QByteArray("OPTIONS /stream HTTP/1.1\r\nHost: HOST\r\n\r\n") << 405
                                        << QByteArray("POST");
    QTest::newRow("TRACE elsewhere") << QByteArray("TRACE /x HTTP/1.1\r\nHost: HOST\r\n\r\n") << 404 << QByteArray();

    // Not HTTP/1.x, or ambiguous.
    QTest::newRow("HTTP/2") << QByteArray("GET / HTTP/2.0\r\nHost: HOST\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("HTTP/0.9") << QByteArray("GET /\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("HTTP/1.1 without Host") << QByteArray("GET / HTTP/1.1\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("two Hosts") << QByteArray("GET / HTTP/1.1\r\nHost: HOST\r\nHost: evil.example\r\n\r\n") << 400
                               << QByteArray();
    QTest::newRow("a bare line feed") << QByteArray("GET / HTTP/1.1\nHost: HOST\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("a folded header") << QByteArray("GET / HTTP/1.1\r\nHost: HOST\r\n X: y\r\n\r\n") << 400
                                     << QByteArray();
    QTest::newRow("a space before the colon")
        << QByteArray("GET / HTTP/1.1\r\nHost : HOST\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("not HTTP at all") << QByteArray("\x16\x03\x01\x02\x01\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("a head over 8 KiB") << "GET / HTTP/1.1\r\nHost: HOST\r\nX-Pad: " + QByteArray(9000, 'a') + "\r\n\r\n"
                                       << 431 << QByteArray();
    QTest::newRow("many headers over 8 KiB")
        << "GET / HTTP/1.1\r\nHost: HOST\r\n" + QByteArray("X: y\r\n").repeated(2000) + "\r\n"
        << 431 << QByteArray();

    // Only the viewer's own page joins.
    QTest::newRow("session from a foreign origin")
        << upgradeRequest("HOST", "https://evil.example") << 403 << QByteArray();
    QTest::newRow("session without an origin") << upgradeRequest("HOST", {}) << 403 << QByteArray();
    QTest::newRow("session from plain http") << upgradeRequest("HOST", "http://HOST") << 403 << QByteArray();
    QTest::newRow("session from a null origin") << upgradeRequest("HOST", "null") << 403 << QByteArray();
    QTest::newRow("session with a foreign host")
        << upgradeRequest("evil.example:PORT", "https://evil.example:PORT") << 403 << QByteArray();
    QTest::newRow("session with another port")
        << upgradeRequest("127.0.0.1:1", "https://127.0.0.1:1") << 403 << QByteArray();
    QTest::newRow("session with no port") << upgradeRequest("127.0.0.1", "https://127.0.0.1") << 403 << QByteArray();
    QTest::newRow("session with an address not ours")
        << upgradeRequest("192.0.2.1:PORT", "https://192.0.2.1:PORT") << 403 << QByteArray();
    QTest::newRow("session with an odd spelling of the address")
        << upgradeRequest("127.1:PORT", "https://127.1:PORT") << 403 << QByteArray();
    QTest::newRow("session with an origin on another port")
        << upgradeRequest("HOST", "https://127.0.0.1:1") << 403 << QByteArray();
    QTest::newRow("session without an upgrade")
        << QByteArray("GET /session HTTP/1.1\r\nHost: HOST\r\nOrigin: https://HOST\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("stream from a foreign origin")
        << QByteArray("POST /stream HTTP/1.1\r\nHost: HOST\r\nOrigin: https://evil.example\r\nContent-Length: 2\r\n"
                      "\r\n{}")
        << 403 << QByteArray();
    QTest::newRow("stream without a length")
        << QByteArray("POST /stream HTTP/1.1\r\nHost: HOST\r\nOrigin: https://HOST\r\n\r\n") << 411 << QByteArray();
    QTest::newRow("stream chunked") << QByteArray(
        "POST /stream HTTP/1.1\r\nHost: HOST\r\nOrigin: https://HOST\r\nTransfer-Encoding: chunked\r\n"
        "\r\n2\r\n{}\r\n0\r\n\r\n") << 400
                                    << QByteArray();
    QTest::newRow("stream with a length and chunks")
        << QByteArray("POST /stream HTTP/1.1\r\nHost: HOST\r\nOrigin: https://HOST\r\nContent-Length: 2\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n{}")
        << 400 << QByteArray();
    QTest::newRow("stream over 16 KiB") << QByteArray(
        "POST /stream HTTP/1.1\r\nHost: HOST\r\nOrigin: https://HOST\r\nContent-Length: 16385\r\n\r\n")
                                        << 413 << QByteArray();
    QTest::newRow("stream with a negative length")
        << QByteArray("POST /stream HTTP/1.1\r\nHost: HOST\r\nOrigin: https://HOST\r\nContent-Length: -1\r\n\r\n")
        << 400 << QByteArray();
    QTest::newRow("stream with two lengths")
        << QByteArray("POST /stream HTTP/1.1\r\nHost: HOST\r\nOrigin: https://HOST\r\nContent-Length: 2\r\n"
                      "Content-Length: 3\r\n\r\n{}")
        << 400 << QByteArray();
    QTest::newRow("stream of no JSON") << streamRequest("HOST", "hello") << 400 << QByteArray();
    QTest::newRow("stream of another message") << streamRequest("HOST", R"({"type":"joined"})") << 400 << QByteArray();
    QTest::newRow("stream of a nameless invitation")
        << streamRequest("HOST", R"({"type":"invitation"})") << 400 << QByteArray();
}

void WebListenerTest::requestsAreAnsweredOrRefused()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, allow);
    WebMac web(PeerHarness::Answer::Hold);
    request.replace("HOST", web.host()).replace("PORT", QByteArray::number(web.port()));

    WebClient browser(web.port(), request);
    QVERIFY(browser.waitForClose());
    QCOMPARE(browser.status(), status);
    QCOMPARE(browser.header("allow"), allow.isEmpty() ? std::nullopt : std::optional<QByteArray>(allow));
    QCOMPARE(browser.header("cache-control").value_or(""), QByteArray("no-store"));
    QCOMPARE(browser.header("x-content-type-options").value_or(""), QByteArray("nosniff"));
    QCOMPARE(browser.header("connection").value_or(""), QByteArray("close"));
    if (status == 200) {
        QVERIFY(resource(QStringLiteral("index.html")) == browser.body()
                || resource(QStringLiteral("viewer.js")) == browser.body()
                || resource(QStringLiteral("plist.js")) == browser.body());
    } else {
        // A short plain-text answer, never a file.
        QCOMPARE(browser.header("content-type").value_or(""), QByteArray("text/plain; charset=utf-8"));
        QVERIFY2(browser.body().startsWith(QByteArray::number(status) + ' '), browser.body().constData());
        QVERIFY(browser.body().size() < 200);
        QVERIFY(!browser.body().contains("root:"));
    }
    QCOMPARE(web.mac.count(QStringLiteral("invited")), 0);
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.advertiser.pendingConnectionCount(), 0, kWait);
    thePageStillLoads(web);
}

void WebListenerTest::aHeadThatNeverEndsIsClosed_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<int>("dribbles"); // further bytes, one every 100 ms

    QTest::newRow("nothing after TLS") << QByteArray() << 0;
    QTest::newRow("half a request line") << QByteArray("GET / HT") << 0;
    QTest::newRow("headers without their end")
        << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nX: ") + QByteArray(4000, 'a') << 0;
    QTest::newRow("a head one byte at a time") << QByteArray("GET / HTTP/1.1\r\nX: ") << 40;
    QTest::newRow("a stream's body that never comes")
        << QByteArray("POST /stream HTTP/1.1\r\nHost: HOST\r\nOrigin: https://HOST\r\nContent-Length: 100\r\n\r\n{")
        << 0;
}

void WebListenerTest::aHeadThatNeverEndsIsClosed()
{
    QFETCH(QByteArray, start);
    QFETCH(int, dribbles);
    WebMac web(PeerHarness::Answer::Hold);
    start.replace("HOST", web.host());

    WebClient browser(web.port(), start);
    QVERIFY(QTest::qWaitFor([&] { return browser.encrypted; }, kWait));
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.advertiser.pendingConnectionCount(), 1, kWait);
    for (int i = 0; i < dribbles && !browser.closed; ++i) {
        browser.send("a");
        QTest::qWait(100);
    }
    // The time limit (1.5 s here) closes it without an answer.
    QVERIFY(browser.waitForClose());
    QCOMPARE(browser.status(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.advertiser.pendingConnectionCount(), 0, kWait);
    QCOMPARE(web.mac.count(QStringLiteral("invited")), 0);
    thePageStillLoads(web);
}

void WebListenerTest::manyConnectionsFromOneAddressAreRefused()
{
    const peer::PeerLimits limits = test::quickLimits();
    WebMac web(PeerHarness::Answer::Hold, limits);
    // Connections from one address that never say anything: past the address's share they are
    // closed at once, without TLS.
    const QHostAddress greedy(QStringLiteral("127.0.0.2"));
    std::vector<std::unique_ptr<WebClient>> clients;
    for (int i = 0; i < 3 * limits.maxPendingWebConnectionsPerAddress; ++i)
        clients.push_back(std::make_unique<WebClient>(web.port(), QByteArray(), greedy));
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.advertiser.pendingConnectionCount(), limits.maxPendingWebConnectionsPerAddress,
                              kWait);
    QVERIFY(QTest::qWaitFor(
        [&] {
            int refused = 0;
            for (const auto& client : clients)
                refused += client->closed && !client->encrypted ? 1 : 0;
            return refused == 2 * limits.maxPendingWebConnectionsPerAddress;
        },
        kWait));
    // Meanwhile another address gets the page, and a browser phone from it gets to invite.
    thePageStillLoads(web);
    RawPhone::Options options;
    options.source = QHostAddress(QStringLiteral("127.0.0.3"));
    options.upgradeRequest = upgradeRequest(web.host(), web.origin());
    RawPhone browser(web.port(), options);
    QTRY_VERIFY_WITH_TIMEOUT(browser.texts.size() == 1, kWait);
    browser.sendText(R"({"type":"invitation","name":"Neighbour","context":"bg=="})");
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.count(QStringLiteral("invited")), 1, kWait);
}

void WebListenerTest::hostileConnectionsKeepMemoryBounded()
{
    WebMac web(PeerHarness::Answer::Hold);
    const long before = residentKiB();
    // 200 connections from 50 addresses, each with an unfinished head of nearly 8 KiB; then again.
    std::vector<std::unique_ptr<WebClient>> clients;
    const QByteArray head = "GET / HTTP/1.1\r\nX: " + QByteArray(8000, 'a');
    long peak = 0;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 200; ++i)
            clients.push_back(std::make_unique<WebClient>(web.port(), head,
                                                          QHostAddress(QStringLiteral("127.0.1.%1").arg(1 + i % 50))));
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->closed; }),
                                 3 * kWait);
        peak = std::max(peak, residentKiB());
        clients.clear();
    }
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.advertiser.pendingConnectionCount(), 0, kWait);
    const long after = residentKiB();
    qInfo("memory: %ld KiB before, %ld KiB at the peak of 200 hostile connections, %ld KiB after", before, peak, after);
    // The caps hold at most 32 connections of at most 24 KiB of request each, with their TLS state.
    QVERIFY2(after - before < 8 * 1024, qPrintable(QString::number(after - before)));
    thePageStillLoads(web);
}

void WebListenerTest::aBrowserJoinsOverTheWebSocket()
{
    WebMac web(PeerHarness::Answer::Accept);
    RawPhone::Options options;
    options.upgradeRequest = upgradeRequest(web.host(), web.origin());
    RawPhone browser(web.port(), options);
    QTRY_VERIFY_WITH_TIMEOUT(browser.upgraded, kWait);
    // The Mac speaks first: its name and this connection's code.
    QTRY_COMPARE_WITH_TIMEOUT(browser.texts.size(), 1, kWait);
    const QJsonObject hello = json(browser.texts.at(0));
    QCOMPARE(hello.value(QStringLiteral("type")).toString(), QStringLiteral("hello"));
    QCOMPARE(hello.value(QStringLiteral("name")).toString(), QStringLiteral("Test Mac"));
    const QString code = hello.value(QStringLiteral("code")).toString();
    QVERIFY2(isCode(code), qPrintable(code));
    QCOMPARE(browser.texts.at(0), peer::ControlMessage::hello(QStringLiteral("Test Mac"), code).serialize());

    browser.sendText(R"({"type":"invitation","name":"iPhone","context":"YWRh"})");
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.count(QStringLiteral("invited")), 1, kWait);
    const test::PeerEvent invited = web.mac.events().first();
    QCOMPARE(invited.name, QStringLiteral("iPhone"));
    QCOMPARE(invited.context, std::optional<QByteArray>("ada"));
    QCOMPARE(invited.peer.kind(), peer::PeerID::Kind::Browser);
    QCOMPARE(invited.peer.code(), code);

    QTRY_COMPARE_WITH_TIMEOUT(browser.texts.size(), 2, kWait);
    QCOMPARE(browser.texts.at(1), QByteArray(R"({"name":"Test Mac","type":"accept"})"));
    browser.sendText(R"({"type":"joined"})");
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.session.connectedPeers().size(), 1, kWait);
    QVERIFY(
        !web.mac.session.sendData("bplist00 frame", web.mac.session.connectedPeers(), peer::SendDataMode::Reliable));
    QTRY_COMPARE_WITH_TIMEOUT(browser.binaryMessages, 1, kWait);
    QCOMPARE(browser.binaryHeads.first(), QByteArray("bplist00"));
    // Pinged like any phone, and answered by the browser.
    QTRY_VERIFY_WITH_TIMEOUT(browser.pings >= 2, kWait);
    QCOMPARE(web.mac.session.connectedPeers().size(), 1);

    // A native phone's PeerID says so, without a code.
    RawPhone app(web.mac.advertiser.port());
    QTRY_VERIFY_WITH_TIMEOUT(app.upgraded, kWait);
    app.sendText(R"({"type":"invitation","name":"App","context":"YXBw"})");
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.count(QStringLiteral("invited")), 2, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!app.texts.isEmpty(), kWait);
    QCOMPARE(app.texts.first(), QByteArray(R"({"name":"Test Mac","type":"accept"})"));
    for (const test::PeerEvent& event : web.mac.events()) {
        if (event.what == QStringLiteral("invited") && event.name == QStringLiteral("App")) {
            QCOMPARE(event.peer.kind(), peer::PeerID::Kind::App);
            QCOMPARE(event.peer.code(), QString());
        }
    }
}

void WebListenerTest::aBrowserJoinsOverTheStream_data()
{
    QTest::addColumn<bool>("allowed");
    QTest::newRow("allowed") << true;
    QTest::newRow("declined") << false;
}

void WebListenerTest::aBrowserJoinsOverTheStream()
{
    QFETCH(bool, allowed);
    WebMac web(PeerHarness::Answer::Hold);
    WebClient browser(web.port(),
                      streamRequest(web.host(), R"({"type":"invitation","name":"iPad","context":"aXBhZA=="})"));
    QVERIFY(QTest::qWaitFor([&] { return !browser.records().isEmpty() || browser.closed; }, kWait));
    QCOMPARE(browser.status(), 200);
    QCOMPARE(browser.header("content-type").value_or(""), QByteArray("application/octet-stream"));
    QCOMPARE(browser.header("content-length"), std::nullopt);
    QCOMPARE(browser.header("cache-control").value_or(""), QByteArray("no-store"));
    const QJsonObject hello = json(browser.records().first().payload);
    QCOMPARE(browser.records().first().kind, 1);
    QCOMPARE(hello.value(QStringLiteral("type")).toString(), QStringLiteral("hello"));
    const QString code = hello.value(QStringLiteral("code")).toString();
    QVERIFY2(isCode(code), qPrintable(code));

    QTRY_COMPARE_WITH_TIMEOUT(web.mac.heldHandlers().size(), 1, kWait);
    const test::PeerEvent invited = web.mac.events().first();
    QCOMPARE(invited.name, QStringLiteral("iPad"));
    QCOMPARE(invited.context, std::optional<QByteArray>("ipad"));
    QCOMPARE(invited.peer.kind(), peer::PeerID::Kind::Browser);
    QCOMPARE(invited.peer.code(), code);
    // Kept alive while the user decides.
    QTRY_VERIFY_WITH_TIMEOUT(browser.countRecords(3) >= 2, kWait);
    QCOMPARE(web.mac.advertiser.pendingConnectionCount(), 1);

    if (!allowed) {
        web.mac.heldHandlers().first()(false, nullptr);
        QVERIFY(browser.waitForClose());
        QList<WebClient::Record> records = browser.records();
        records.removeIf([](const WebClient::Record& record) { return record.kind == 3; });
        QCOMPARE(records.size(), 3);
        QCOMPARE(records.at(1).kind, 1);
        QCOMPARE(records.at(1).payload, QByteArray(R"({"type":"decline"})"));
        QCOMPARE(records.at(2).kind, 4);
        QCOMPARE(records.at(2).payload, QByteArray("\x03\xe8") + "declined");
        QCOMPARE(web.mac.count(QStringLiteral("connecting")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(web.mac.advertiser.pendingConnectionCount(), 0, kWait);
        return;
    }

    web.mac.heldHandlers().first()(true, &web.mac.session);
    // Joined as soon as it is told: a stream cannot answer.
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.session.connectedPeers().size(), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(browser.countRecords(1), 2, kWait);
    QList<WebClient::Record> controls = browser.records();
    controls.removeIf([](const WebClient::Record& record) { return record.kind != 1; });
    QCOMPARE(controls.at(1).payload, QByteArray(R"({"name":"Test Mac","type":"accept"})"));
    QCOMPARE(web.mac.advertiser.pendingConnectionCount(), 0);

    // Frames, whole, one record each, in order; a large one too.
    const QByteArray large = "bplist00" + QByteArray(3 * 1024 * 1024 + 17, 'x');
    const QList<peer::PeerID> peers = web.mac.session.connectedPeers();
    QVERIFY(!web.mac.session.sendData("bplist00 small", peers, peer::SendDataMode::Reliable));
    QVERIFY(!web.mac.session.sendData(large, peers, peer::SendDataMode::Reliable));
    QTRY_COMPARE_WITH_TIMEOUT(browser.countRecords(2), 2, kWait);
    QList<WebClient::Record> frames = browser.records();
    frames.removeIf([](const WebClient::Record& record) { return record.kind != 2; });
    QCOMPARE(frames.at(0).payload, QByteArray("bplist00 small"));
    QVERIFY(frames.at(1).payload == large);
    // Keepalives go on after joining; the browser's acknowledgements keep it in, idle, for well past
    // the keepalive time-out (1.2 s here).
    const int keepalives = browser.countRecords(3);
    QTRY_VERIFY_WITH_TIMEOUT(browser.countRecords(3) >= keepalives + 15, kWait);
    QCOMPARE(web.mac.session.connectedPeers().size(), 1);

    // The user disconnects: a close record, then the end.
    web.mac.session.disconnect();
    QVERIFY(browser.waitForClose());
    const WebClient::Record last = browser.records().last();
    QCOMPARE(last.kind, 4);
    QCOMPARE(last.payload, QByteArray("\x03\xe8") + "disconnected");
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.count(QStringLiteral("not connected")), 1, kWait);
}

void WebListenerTest::aStreamThatTalksBackOrStopsTakingIsCutOff_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("sends bytes after joining") << "talks";
    QTest::newRow("stops taking what is sent") << "stops";
}

void WebListenerTest::aStreamThatTalksBackOrStopsTakingIsCutOff()
{
    QFETCH(QString, how);
    WebMac web(PeerHarness::Answer::Accept);
    WebClient browser(web.port(), streamRequest(web.host(), R"({"type":"invitation","name":"x","context":"eA=="})"));
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.session.connectedPeers().size(), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(browser.countRecords(1), 2, kWait);
    if (how == QStringLiteral("talks")) {
        browser.send("more");
        QVERIFY(browser.waitForClose());
        const WebClient::Record last = browser.records().last();
        QCOMPARE(last.kind, 4);
        QCOMPARE(last.payload.left(2), QByteArray("\x03\xf0")); // 1008
    } else {
        // Qt stops taking bytes once this much waits unread, and the kernels' buffers fill behind it.
        browser.socket().setReadBufferSize(16 * 1024);
        browser.socket().setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
        QObject::disconnect(&browser.socket(), &QSslSocket::readyRead, nullptr, nullptr);
        const QList<peer::PeerID> peers = web.mac.session.connectedPeers();
        for (int i = 0; i < 40; ++i)
            web.mac.session.sendData(QByteArray(512 * 1024, 'f'), peers, peer::SendDataMode::Reliable);
    }
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.count(QStringLiteral("not connected")), 1, kWait);
    QCOMPARE(web.mac.session.connectedPeers().size(), 0);
}

void WebListenerTest::aNewIdentityTakesNewConnectionsOnly()
{
    WebMac web;
    WebClient before(web.port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY(before.waitForClose());
    QCOMPARE(before.socket().peerCertificate(), web.identity.certificate);
    const peer::PersistentIdentity renewed = peer::PersistentIdentity::make(QStringLiteral("localhost"));
    web.mac.advertiser.setWebIdentity(renewed.certificate, renewed.privateKey);
    WebClient after(web.port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY(after.waitForClose());
    QCOMPARE(after.status(), 200);
    QCOMPARE(after.socket().peerCertificate(), renewed.certificate);
}

QTEST_GUILESS_MAIN(WebListenerTest)
#include "web_listener_test.moc"
