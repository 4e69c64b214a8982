// The web viewer's port against browsers, well-made and hostile: its kept identity, its page and
// its refusals (decided from the head in process; sizes and time-outs over TLS), and browser phones
// over the WebSocket and the stream, through the real advertiser and session on loopback.

#include "platform/peer/ControlMessage.h"
#include "platform/peer/PersistentIdentity.h"
#include "platform/peer/WebRequest.h"
#include "platform/peer/WebSite.h"
#include "support/PeerHarness.h"
#include "support/TestEnvironment.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace glasswing;
using test::kWait;
using test::PeerHarness;
using test::RawPhone;

namespace {

// The Mac's side with its web viewer open on a port the system picks; a request's head (or a
// stream's body) must come within 300 ms, and a phone answer its keepalive within 2 s (room for a
// loaded machine: the phones answer from this process's busy thread).
struct WebMac {
    explicit WebMac(PeerHarness::Answer answer = PeerHarness::Answer::Accept)
        : mac(
            [] {
                peer::PeerLimits limits = test::quickLimits();
                limits.upgradeTimeout = std::chrono::milliseconds(300);
                limits.keepaliveInterval = std::chrono::milliseconds(100);
                limits.keepaliveTimeout = std::chrono::milliseconds(2000);
                return limits;
            }(),
            answer)
        , identity(peer::PersistentIdentity::make(QStringLiteral("localhost")))
    {
        mac.advertiser.startWebViewer(0, identity.certificate, identity.privateKey, QStringLiteral(":/viewer"));
    }
    quint16 port() const { return mac.advertiser.webPort(); }
    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(port()); }

    PeerHarness mac;
    peer::PersistentIdentity identity;
};

QByteArray upgradeRequest(const QByteArray& host, const QByteArray& origin)
{
    return "GET /session HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n"
        + (origin.isEmpty() ? QByteArray() : "Origin: " + origin + "\r\n") + "\r\n";
}

QByteArray streamRequest(const QByteArray& host, const QByteArray& body, const QByteArray& headers = {})
{
    return "POST /stream HTTP/1.1\r\nHost: " + host + "\r\nOrigin: https://" + host + "\r\n"
        + (headers.isNull() ? "Content-Length: " + QByteArray::number(body.size()) + "\r\n" : headers) + "\r\n" + body;
}

// The Mac's hello and the browser's code in it: four of these characters, none that one mistakes
// for another read off a screen.
QString helloCode(const QByteArray& hello)
{
    const QString code = QJsonDocument::fromJson(hello).object().value(QStringLiteral("code")).toString();
    const auto readable = [](QChar c) { return QStringLiteral("ACDEFGHJKMNPQRTUVWXY3479").contains(c); };
    const bool said = hello == peer::ControlMessage::hello(QStringLiteral("Test Mac"), code).serialize();
    return said && code.size() == 4 && std::ranges::all_of(code, readable) ? code : QString();
}

} // namespace

class WebListenerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanupTestCase() { m_web.reset(); }
    void theIdentityIsKeptOrMadeAnew_data();
    void theIdentityIsKeptOrMadeAnew();
    void requestsAreAnsweredOrRefused_data();
    void requestsAreAnsweredOrRefused();
    void anAddressHasItsShareAndARenewalTakesNewConnections();
    void aBrowserJoinsOverTheStream_data();
    void aBrowserJoinsOverTheStream();

private:
    std::unique_ptr<WebMac> m_web; // one for every connection: each leaves it as it found it
};

void WebListenerTest::theIdentityIsKeptOrMadeAnew_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("made"); // a new identity, not the one stored, with a reason given
    QTest::newRow("kept from the last run") << "kept" << false;
    QTest::newRow("not PEM") << "garbage" << true;
    QTest::newRow("expiring within 30 days") << "expiring" << true;
}

void WebListenerTest::theIdentityIsKeptOrMadeAnew()
{
    QFETCH(QString, what);
    QFETCH(bool, made);
    QTemporaryDir home;
    const QString path = home.path() + QStringLiteral("/data/com.tessaro.Glasswing/web-identity.pem");
    const peer::PersistentIdentity old = peer::PersistentIdentity::loadOrMake(path, QStringLiteral("studio"));
    // The key is the user's alone.
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
    QCOMPARE(QFile::permissions(path), ownerOnly);
    QCOMPARE(QFile::permissions(QFileInfo(path).absolutePath()), ownerOnly | QFile::ExeOwner | QFile::ExeUser);
    if (what == QStringLiteral("garbage"))
        QVERIFY(test::writeFile(path, "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n"));
    if (what == QStringLiteral("expiring"))
        QVERIFY(peer::PersistentIdentity::make(QStringLiteral("studio"), std::chrono::hours(24 * 29)).save(path));
    const peer::PersistentIdentity identity = peer::PersistentIdentity::loadOrMake(path, QStringLiteral("studio"));
    QVERIFY(!identity.isNull());
    QCOMPARE(identity.made, made);
    QVERIFY(identity.stored);
    QVERIFY2(identity.problem.isEmpty() != made, qPrintable(identity.problem));
    QCOMPARE(identity.fingerprint() != old.fingerprint(), made);
    // What is in the file is what the next start reads.
    const peer::PersistentIdentity again = peer::PersistentIdentity::loadOrMake(path, QStringLiteral("studio"));
    QVERIFY(!again.made);
    QCOMPARE(again.fingerprint(), identity.fingerprint());
    QCOMPARE(QFile::permissions(path), ownerOnly);
    if (made)
        return;
    // What a browser asks of it: a P-256 key, serverAuth, no CA, its names, at most 825 days.
    QCOMPARE(identity.privateKey.algorithm(), QSsl::Ec);
    QCOMPARE(identity.privateKey.length(), 256);
    const auto names = identity.certificate.subjectAlternativeNames();
    for (const char* name : {"studio.local", "studio", "localhost"})
        QVERIFY(names.values(QSsl::DnsEntry).contains(QString::fromLatin1(name)));
    QVERIFY(names.values(QSsl::IpAddressEntry).contains(QStringLiteral("127.0.0.1")));
    const qint64 days = identity.certificate.effectiveDate().daysTo(identity.certificate.expiryDate());
    QVERIFY2(days <= 825 && days >= 824, qPrintable(QString::number(days)));
    const QString text = identity.certificate.toText();
    QVERIFY(text.contains(QStringLiteral("TLS Web Server Authentication"))
            && text.contains(QStringLiteral("CA:FALSE")));
}

void WebListenerTest::requestsAreAnsweredOrRefused_data()
{
    QTest::addColumn<QByteArray>("request"); // HOST stands for the Mac's host and web port
    QTest::addColumn<int>("status"); // in process, 101: taken for a WebSocket, 0: taken as a stream
    QTest::addColumn<QByteArray>("header"); // one the answer must have
    QTest::addColumn<QString>("file"); // the body; none: a short plain-text refusal
    QTest::addColumn<bool>("overTls"); // sent to the port; otherwise parsed and routed as it does, no socket

    const auto get = [](const QByteArray& target) { return "GET " + target + " HTTP/1.1\r\nHost: HOST\r\n\r\n"; };
    // Over TLS: what only the connection can see, how much comes and when; 0: closed without an answer, in time.
    const auto row = [](const QByteArray& name, const QByteArray& request, int status, const QByteArray& header = {},
                        const char* file = "", bool overTls = false) {
        QTest::newRow(name.constData()) << request << status << header << QString::fromLatin1(file) << overTls;
    };
    row("the page", get("/"), 200, "Content-Type: text/html; charset=utf-8", "index.html");
    row("HEAD", "HEAD / HTTP/1.1\r\nHost: HOST\r\n\r\n", 200,
        "Content-Length: " + QByteArray::number(test::readAll(QStringLiteral(":/viewer/index.html")).size()));
    // Nothing outside the list, however the path is spelled.
    for (const char* path : {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/index.html"})
        row("GET " + QByteArray(path), get(path), 404);
    row("GET //etc/passwd", get("//etc/passwd"), 400);
    row("POST the page", "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n", 405, "Allow: GET, HEAD");
    // Not HTTP/1.x, or ambiguous: a bare line feed and a second Host are where parsers disagree.
    for (const char* head : {"GET / HTTP/2.0\r\nHost: HOST\r\n\r\n", "GET / HTTP/1.1\nHost: HOST\r\n\r\n",
                             "GET / HTTP/1.1\r\nHost: HOST\r\nHost: evil.example\r\n\r\n"})
        row(QByteArray(head).replace("\r\n", "|").replace("\n", "|"), head, 400);
    // Only the viewer's own page joins, by any of the Mac's names.
    row("session from its own page", upgradeRequest("HOST", "https://HOST"), 101);
    row("session to its .local name", upgradeRequest("Studio.local:PORT", "https://studio.LOCAL:PORT"), 101);
    row("stream from its own page", streamRequest("HOST", "{}"), 0);
    for (const auto& [host, origin] : std::initializer_list<std::pair<const char*, const char*>>{
             {"HOST", "https://evil.example"}, {"HOST", ""}, {"evil.example:PORT", "https://evil.example:PORT"}})
        row("session to " + QByteArray(host) + " from '" + origin + "'", upgradeRequest(host, origin), 403);
    row("stream with a length and chunks",
        streamRequest("HOST", "{}", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n"), 400);
    row("stream over 16 KiB", streamRequest("HOST", "", "Content-Length: 16385\r\n"), 413);
    row("the page, over TLS", get("/"), 200, {}, "index.html", true);
    row("a head over 8 KiB", "GET / HTTP/1.1\r\nHost: HOST\r\nX: " + QByteArray(9000, 'a') + "\r\n\r\n", 431, {}, "",
        true);
    row("a head one byte at a time", "GET / HTTP/1.1\r\nX: +", 0, {}, "", true);
    // Nothing may follow a stream's invitation, not even in the same packet.
    row("stream and more bytes", streamRequest("HOST", R"({"type":"invitation","name":"x"})") + "!", 400, {}, "", true);
}

void WebListenerTest::requestsAreAnsweredOrRefused()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, header);
    QFETCH(QString, file);
    QFETCH(bool, overTls);
    QByteArray answer;
    int got = 0;
    if (overTls) {
        if (!m_web)
            m_web = std::make_unique<WebMac>(PeerHarness::Answer::Hold);
        WebMac& web = *m_web;
        QElapsedTimer clock;
        clock.start();
        RawPhone browser(web.port(), request.replace("HOST", web.host()));
        // A trickle for at least 3 s: the head's 300 ms count from its start, handshake and load aside.
        for (int i = 0; request.endsWith('+') && i < 60 && !browser.disconnected; ++i) {
            QTest::qWait(50);
            browser.send("+");
        }
        QVERIFY(browser.waitForClose());
        QVERIFY(browser.encrypted);
        QVERIFY2(status != 0 || clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(web.mac.count(QStringLiteral("invited")), 0);
        QVERIFY(test::waitFor([&] { return web.mac.advertiser.pendingConnectionCount() == 0; }));
        got = browser.status();
        answer = browser.received;
    } else {
        const quint16 port = 8443;
        request.replace("HOST", "127.0.0.1:8443").replace("PORT", QByteArray::number(port));
        const peer::WebSite site(QStringLiteral(":/viewer"), port, QStringLiteral("Test Mac"), QStringLiteral("studio"),
                                 peer::PeerLimits{}.maxControlMessageBytes);
        QString why;
        const auto parsed = peer::WebRequest::parse(request.left(request.indexOf("\r\n\r\n") + 4), &why);
        QVERIFY(parsed || !why.isEmpty());
        const peer::WebSite::Route route = parsed ? site.route(*parsed) : peer::WebSite::Route{};
        using Kind = peer::WebSite::Route::Kind;
        got = !parsed ? 400 : route.kind == Kind::WebSocket ? 101 : route.kind == Kind::Stream ? 0 : route.status;
        answer = route.answer;
    }
    QCOMPARE(got, status);
    if (answer.isEmpty())
        return;
    const qsizetype end = answer.indexOf("\r\n\r\n") + 2;
    const QByteArray head = answer.left(end);
    const QByteArray body = answer.mid(end + 2);
    for (const QByteArray& line : {header, QByteArray("Cache-Control: no-store"),
                                   QByteArray("X-Content-Type-Options: nosniff"), QByteArray("Connection: close")})
        QVERIFY2(head.contains(line + "\r\n"), head.constData());
    if (status == 200) {
        QCOMPARE(body,
                 file.isEmpty() ? QByteArray() : test::readAll(QStringLiteral(":/viewer/") + file)); // none for HEAD
        QVERIFY2(head.contains("\r\nContent-Security-Policy: default-src 'none'; script-src 'self';")
                     && head.contains("frame-ancestors 'none'"),
                 head.constData());
    } else {
        QVERIFY2(head.contains("\r\nContent-Type: text/plain; charset=utf-8\r\n"), head.constData());
        QVERIFY2(body.startsWith(QByteArray::number(status) + ' ') && body.size() < 200, body.constData());
    }
}

// (The port kept from run to run, with the last run's connections lingering, is the browser tests'
// restart row against the real app.)
void WebListenerTest::anAddressHasItsShareAndARenewalTakesNewConnections()
{
    WebMac web(PeerHarness::Answer::Accept);
    // Connections from one address that never say anything: past the address's share they are
    // closed at once, without TLS; meanwhile a browser phone from another address is served.
    const int share = peer::PeerLimits{}.maxPendingWebConnectionsPerAddress;
    std::vector<std::unique_ptr<RawPhone>> silent(3 * share);
    for (auto& client : silent)
        client = std::make_unique<RawPhone>(web.port(), "-", QHostAddress(QStringLiteral("127.0.0.2")));
    QTRY_COMPARE_WITH_TIMEOUT(
        std::ranges::count_if(silent, [](const auto& c) { return c->disconnected && !c->encrypted; }), 2 * share,
        kWait);
    QCOMPARE(web.mac.advertiser.pendingConnectionCount(), share);
    RawPhone browser(web.port(), upgradeRequest(web.host(), "https://" + web.host()),
                     QHostAddress(QStringLiteral("127.0.0.3")));
    // The Mac speaks first: its name and this connection's code. What follows (the invitation, the
    // alert, previews) the browser tests prove against the real app.
    QTRY_COMPARE_WITH_TIMEOUT(browser.texts.size(), 1, kWait);
    QVERIFY2(!helloCode(browser.texts.at(0)).isEmpty(), browser.texts.at(0).constData());

    // A renewed identity takes new connections only.
    const peer::PersistentIdentity renewed = peer::PersistentIdentity::make(QStringLiteral("localhost"));
    web.mac.advertiser.setWebIdentity(renewed.certificate, renewed.privateKey);
    RawPhone after(web.port(), "GET /icon.svg HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY(after.waitForClose());
    QCOMPARE(after.socket().peerCertificate(), renewed.certificate);
    QVERIFY(!browser.disconnected && browser.socket().peerCertificate() == web.identity.certificate);
}

void WebListenerTest::aBrowserJoinsOverTheStream_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("allowed, then disconnected") << "disconnected";
    QTest::newRow("allowed, then talks back") << "talks";
    QTest::newRow("allowed, then stops taking what is sent") << "stops";
}

void WebListenerTest::aBrowserJoinsOverTheStream()
{
    QFETCH(QString, then);
    WebMac web(PeerHarness::Answer::Hold);
    RawPhone browser(web.port(),
                     streamRequest(web.host(), R"({"type":"invitation","name":"iPad","context":"aXBhZA=="})"));
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.heldHandlers().size(), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(browser.countRecords(1), 1, kWait);
    QVERIFY(!helloCode(browser.records(1).first().payload).isEmpty());
    // Kept alive while the user decides.
    QTRY_VERIFY_WITH_TIMEOUT(browser.countRecords(3) >= 2, kWait);
    QCOMPARE(web.mac.advertiser.pendingConnectionCount(), 1);
    const auto close = [&](const QByteArray& payload) {
        QVERIFY(browser.waitForClose());
        QCOMPARE(browser.records().last().kind, 4);
        QCOMPARE(browser.records().last().payload, payload);
    };
    web.mac.heldHandlers().first()(true, &web.mac.session);
    // Joined as soon as it is told: a stream cannot answer. (What the page makes of the records
    // the browser tests prove against the real app.)
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.session.connectedPeers().size(), 1, kWait);
    const QList<peer::PeerID> peers = web.mac.session.connectedPeers();
    if (then == QStringLiteral("disconnected")) {
        // A frame larger than any preview the browser tests send, whole in one record.
        const QByteArray large = "bplist00" + QByteArray(3 * 1024 * 1024 + 17, 'x');
        QVERIFY(!web.mac.session.sendData(large, peers, peer::SendDataMode::Reliable));
        QTRY_COMPARE_WITH_TIMEOUT(browser.countRecords(2), 1, kWait);
        QVERIFY(browser.records(2).at(0).payload == large);
        // Keepalives go on after joining; the browser's TCP acknowledgements keep it in, idle, for
        // well past the keepalive time-out.
        const int keepalives = browser.countRecords(3);
        QTRY_VERIFY_WITH_TIMEOUT(browser.countRecords(3) >= keepalives + 10, kWait);
        QCOMPARE(web.mac.session.connectedPeers().size(), 1);
        web.mac.session.disconnect();
        close(QByteArray("\x03\xe8") + "disconnected");
    } else if (then == QStringLiteral("talks")) {
        browser.send("more");
        close(QByteArray("\x03\xf0") + "unexpected bytes after the invitation"); // 1008
    } else {
        // Qt stops taking bytes once this much waits unread, and the kernels' buffers fill behind it.
        browser.socket().setReadBufferSize(16 * 1024);
        browser.setReadBytesPerSecond(0);
        for (int i = 0; i < 40; ++i)
            web.mac.session.sendData(QByteArray(512 * 1024, 'f'), peers, peer::SendDataMode::Reliable);
    }
    QTRY_COMPARE_WITH_TIMEOUT(web.mac.count(QStringLiteral("not connected")), 1, kWait);
}

QTEST_GUILESS_MAIN(WebListenerTest)
#include "web_listener_test.moc"
