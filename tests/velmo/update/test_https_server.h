// A real HTTPS (or plain HTTP) server on the loopback interface for the
// update tests, with a certificate authority made at run time by the openssl
// command. The client under test trusts that authority explicitly; no TLS
// error is ever ignored.
//
// Main thread only: the server answers from the test's event loop.
#pragma once

#include <map>
#include <memory>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

namespace updatetest {

// An authority and a server certificate it signed for localhost and
// 127.0.0.1, so that one server answers as two hosts.
struct TestPki
{
    QSslCertificate authority;
    QSslCertificate certificate;
    QSslKey key;
    QString error; // why it could not be made; empty on success
};

inline bool runOpenssl(const QString &dir, const QStringList &args, QString *error)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openssl %1: %2")
                     .arg(args.join(' '), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline TestPki makeTestPki();

// One authority and server certificate for the whole test program: making
// them takes the openssl tool several runs.
inline const TestPki &pki()
{
    static const TestPki made = makeTestPki();
    return made;
}

inline TestPki makeTestPki()
{
    TestPki pki;
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        pki.error = QStringLiteral("no openssl command");
        return pki;
    }
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    {
        QFile ext(dir + QStringLiteral("/server.ext"));
        if (!ext.open(QIODevice::WriteOnly)) {
            pki.error = ext.errorString();
            return pki;
        }
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                  "basicConstraints=critical,CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n");
    }
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                         QStringLiteral("-nodes")};
    if (!runOpenssl(dir,
                    QStringList{"req", "-x509"} + ec +
                        QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                    "/CN=Velmo update test authority", "-addext",
                                    "basicConstraints=critical,CA:TRUE", "-addext",
                                    "keyUsage=critical,keyCertSign,cRLSign"},
                    &pki.error) ||
        !runOpenssl(dir,
                    QStringList{"req"} + ec +
                        QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                                    "/CN=localhost"},
                    &pki.error) ||
        !runOpenssl(dir,
                    {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile",
                     "server.ext"},
                    &pki.error))
        return pki;
    const QList<QSslCertificate> ca = QSslCertificate::fromData(readAll(dir + "/ca.pem"));
    const QList<QSslCertificate> server = QSslCertificate::fromData(readAll(dir + "/server.pem"));
    pki.key = QSslKey(readAll(dir + "/server.key"), QSsl::Ec, QSsl::Pem);
    if (ca.size() != 1 || server.size() != 1 || pki.key.isNull()) {
        pki.error = QStringLiteral("the generated certificates or key do not load");
        return pki;
    }
    pki.authority = ca.constFirst();
    pki.certificate = server.constFirst();
    return pki;
}

// One canned answer.
struct Response
{
    int status = 200;
    QByteArray body;
    QByteArray location; // a Location header when not empty
    // No Content-Length: the body ends when the connection closes, so only
    // what arrives tells its size.
    bool noLength = false;
};

class TestServer : public QTcpServer
{
public:
    // With `pki` the server speaks TLS with its certificate; without, plain HTTP.
    explicit TestServer(const TestPki *pki) : m_pki(pki) {}

    bool start() { return listen(QHostAddress::LocalHost, 0); }

    // "https://<host>:<port><path>" (http without TLS).
    QString url(const QString &path, const QString &host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("%1://%2%3").arg(m_pki ? "https" : "http", authority(host), path);
    }
    QString authority(const QString &host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("%1:%2").arg(host).arg(serverPort());
    }

    // Answers requests for `path` (without the query) with `response`;
    // anything else gets 404.
    void route(const QString &path, const Response &response) { m_routes[path] = response; }

    // Accepts connections and never answers, not even the TLS handshake: a
    // server that has stalled.
    void setSilent(bool silent) { m_silent = silent; }
    // Connections accepted so far.
    int connections() const { return m_connections; }

    // The request targets (path and query) received, in order.
    const QStringList &requests() const { return m_requests; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        ++m_connections;
        if (m_silent)
            return; // kept open, unread, until the server goes
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (!buffer->contains("\r\n\r\n"))
                return;
            answer(socket, *buffer);
            buffer->clear();
        });
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        if (m_pki) {
            socket->setLocalCertificate(m_pki->certificate);
            socket->setPrivateKey(m_pki->key);
            socket->startServerEncryption();
        }
    }

private:
    void answer(QSslSocket *socket, const QByteArray &head)
    {
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        const QString target =
            requestLine.size() > 1 ? QString::fromLatin1(requestLine[1]) : QString();
        m_requests << target;
        const QString path = target.section(QLatin1Char('?'), 0, 0);
        Response r;
        if (auto it = m_routes.find(path); it != m_routes.end())
            r = it->second;
        else
            r.status = 404;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " Canned\r\n";
        if (!r.noLength)
            out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
        out += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
        if (!r.location.isEmpty())
            out += "Location: " + r.location + "\r\n";
        out += "\r\n" + r.body;
        socket->write(out);
        socket->disconnectFromHost();
    }

    const TestPki *m_pki;
    bool m_silent = false;
    int m_connections = 0;
    std::map<QString, Response> m_routes;
    QStringList m_requests;
};

} // namespace updatetest
