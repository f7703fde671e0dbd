// Nothing the service acknowledged is lost: the real server program writes
// through its service while the operator's sqlite3 shell opens and closes the
// same database between the writes, then the server is stopped by SIGTERM or
// killed outright, and every acknowledged row must be in the file. The same
// after a restore.
#include "platform/ini/IniFile.h"
#include "platform/os/CopyData.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Client.h"
#include "server/console/DBServerMain.h"
#include "server/service/HTTPChatLibrary_Intf.h"
#include "tests/support/ServerLogs.h"
#include "tests/support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <sys/resource.h>

namespace {

const QString kTitle = norvex::kApplicationTitle;

// The operator's tool: the sqlite3 shell, one statement per run. It waits
// while the server holds the lock it needs (the hang guard bounds it), as an
// operator tries again, instead of failing when the server takes a moment
// longer on a busy machine.
QString shell(const QString &database, const QString &sql) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    EXPECT_FALSE(program.isEmpty()) << "the sqlite3 shell is missing (scripts/install-deps.sh installs it)";
    QProcess p;
    p.start(program,
            {QStringLiteral("-cmd"), QStringLiteral(".timeout %1").arg(testsupport::kHangGuardMs), database, sql});
    EXPECT_TRUE(p.waitForFinished(2 * testsupport::kHangGuardMs));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class Durability : public ::testing::Test {
protected:
    QString programDir() const { return program_.path() + QLatin1Char('/'); }
    QString database() const { return home_.dataDir() + QStringLiteral("/phonecall.db"); }

    void SetUp() override {
        RegisterHTTPChatLibrary(); // the client's proxy
    }
    // The template's lines after the database section's.
    QString templateExtra_;
    void writeTemplate(int port) {
        QFile f(programDir() + QStringLiteral("ServerConfig.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[SYSTEM]\nPORT=%1\nAutoRun=0\n[DATABASE]\nPROVIDER=SQLite\nSERVER=\n"
                               "DBNAME=phonecall\nUSERNAME=\nPASSWORD=\ndatabaseback=0\nbackDay=1\n%2")
                    .arg(port)
                    .arg(templateExtra_)
                    .toUtf8());
    }

    // Starts `exe` with `arguments` on a free port (port_) and waits until the
    // child itself listens on it (and, unless the database lies where only the
    // server sees it, the database is made). A port another process took after
    // the look shows in the child's log: the child is ended and started again
    // on another port. Call it under ASSERT_NO_FATAL_FAILURE.
    void start(const QString &exe, const QStringList &arguments = {}, bool databaseVisible = true) {
        testsupport::ChildPort how = testsupport::ChildPort::Ended;
        testsupport::onFreePort([&](int port) {
            if (how == testsupport::ChildPort::Taken) { // the start before found its port taken
                server_->kill();
                server_->waitForFinished(testsupport::kHangGuardMs);
            }
            port_ = port;
            writeTemplate(port);                       // a first start copies it
            if (QFileInfo::exists(home_.configFile())) // a later one reads the file it made
                ini::IniFile(home_.configFile()).writeInteger(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), port);
            server_ = std::make_unique<QProcess>();
            if (childSetup_) server_->setChildProcessModifier(childSetup_);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
            server_->setProcessEnvironment(env);
            server_->setProcessChannelMode(QProcess::SeparateChannels);
            server_->setReadChannel(QProcess::StandardOutput);
            server_->start(exe, arguments);
            if (!server_->waitForStarted(testsupport::kHangGuardMs)) {
                how = testsupport::ChildPort::Ended;
                return false;
            }
            // The log as the child sees it (the small disk is its own mount).
            const QString root = QStringLiteral("/proc/%1/root").arg(server_->processId());
            how = testsupport::awaitChildPort(*server_, port,
                                              [&] { return testsupport::serverLogText(home_.path(), root); });
            return how == testsupport::ChildPort::Taken;
        });
        if (how == testsupport::ChildPort::Ended && !databaseVisible) return; // the caller reads why
        ASSERT_NE(how, testsupport::ChildPort::Taken) << "no free port could be had";
        ASSERT_EQ(how, testsupport::ChildPort::Listening) << "the server ended or never listened on its port";
        if (!databaseVisible) return;
        // The database is made a moment later in the same start-up.
        const auto made = [&] {
            return QFileInfo::exists(database()) &&
                   shell(database(), QStringLiteral("select count(*) from sqlite_master where name = 'tuser'")) ==
                       QLatin1String("1");
        };
        ASSERT_TRUE(testsupport::waitFor(made));
    }

    std::shared_ptr<IHTTPChatService>
    client(const std::shared_ptr<remoting::BinMessage> &message = std::make_shared<remoting::BinMessage>()) {
        auto service = std::make_shared<remoting::TRORemoteService>(QStringLiteral("svc"));
        service->Channel =
            std::make_shared<remoting::TROHTTPClientChannel>(QStringLiteral("http://127.0.0.1:%1/BIN").arg(port_));
        message->ClientID = QUuid::createUuid();
        service->Message = message;
        services_.push_back(service);
        return service->As<IHTTPChatService>();
    }

    void stop(int signal) {
        ::kill(pid_t(server_->processId()), signal);
        ASSERT_TRUE(server_->waitForFinished(testsupport::kHangGuardMs));
        if (signal == SIGTERM) {
            EXPECT_EQ(server_->exitStatus(), QProcess::NormalExit);
        }
        server_.reset();
    }

    // A client logged in as the agent the operator added with the shell.
    std::shared_ptr<IHTTPChatService> agent() {
        std::shared_ptr<IHTTPChatService> client = this->client();
        QByteArray a, b, c, d, e, f;
        // The endpoint serves a moment before the data module exists (a login
        // is then told the server is starting): asked again until it answers.
        const bool in = testsupport::waitFor([&] {
            try {
                return client->Userlogin("agent", "pw", a, b, c, d, e, f);
            } catch (const std::exception &) {
                return false;
            }
        });
        EXPECT_TRUE(in);
        return client;
    }

    // Rounds of acknowledged inserts from several clients at once (the server
    // opens connections as they come), the shell reading between the rounds.
    QStringList writeWithOutsideReads(const QString &tag, int rounds = 4, int clients = 4) {
        std::vector<std::shared_ptr<IHTTPChatService>> agents;
        for (int c = 0; c < clients; ++c) agents.push_back(agent());
        QStringList acknowledged;
        for (int r = 0; r < rounds; ++r) {
            EXPECT_NE(shell(database(), QStringLiteral("select count(*) from tuser")), QString());
            std::vector<std::future<bool>> calls;
            QStringList names;
            for (int c = 0; c < clients; ++c) {
                const QString name = QStringLiteral("%1-%2-%3").arg(tag).arg(r).arg(c);
                names << name;
                calls.push_back(std::async(std::launch::async, [client = agents[c], name] {
                    return client->Updata(
                        QStringLiteral("insert into calltask (callname) values ('%1')").arg(name).toUtf8());
                }));
            }
            for (int c = 0; c < clients; ++c)
                if (calls[c].get()) acknowledged << names[c];
        }
        EXPECT_EQ(acknowledged.size(), rounds * clients);
        shell(database(), QStringLiteral("select count(*) from calltask"));
        return acknowledged;
    }

    QStringList storedNames() {
        return shell(database(), QStringLiteral("select callname from calltask order by callname"))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void expectStored(QStringList expected) {
        expected.sort();
        EXPECT_EQ(storedNames().join(QLatin1Char(' ')).toStdString(), expected.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(shell(database(), QStringLiteral("pragma integrity_check")), QStringLiteral("ok"));
    }

    // The console host's line on standard output that starts with `prefix`.
    QString hostSays(const QString &prefix) {
        const QDeadlineTimer guard(testsupport::kHangGuardMs);
        do {
            while (server_->canReadLine()) {
                const QString line = QString::fromUtf8(server_->readLine()).trimmed();
                if (line.startsWith(prefix)) return line.mid(prefix.size());
            }
        } while (server_->waitForReadyRead(int(guard.remainingTime())) || server_->canReadLine());
        return QStringLiteral("(nothing)");
    }
    // A menu click in the host, then the picker's reply with `path`.
    QString pickInHost(const char *menu, const QString &path) {
        server_->write(QByteArray(menu) + '\n');
        EXPECT_EQ(hostSays(QStringLiteral("done: ")), QString::fromLatin1(menu));
        auto sent = std::async(std::launch::async,
                               [&] { return os::sendCopyData(kTitle, 1624, 74, os::copyDataFromText(path), 60000); });
        const QString box = hostSays(QStringLiteral("box: "));
        EXPECT_TRUE(sent.get());
        return box;
    }

    testsupport::TempHome home_;
    QTemporaryDir program_;
    int port_ = 0;
    std::unique_ptr<QProcess> server_;
    // Run in the child between fork and exec (limits of its own).
    std::function<void()> childSetup_;
    std::vector<std::shared_ptr<remoting::TRORemoteService>> services_;
};

TEST_F(Durability, AcknowledgedWritesSurviveAnOutsideReaderAndEveryStop) {
    const QString exe = programDir() + QStringLiteral("Norvex");
    ASSERT_TRUE(QFile::copy(QStringLiteral(NORVEX_EXE), exe));
    QStringList acknowledged;
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "kill -9");
        ASSERT_NO_FATAL_FAILURE(start(exe));
        // How a site adds an agent: the shell on tuser, with the server running.
        if (acknowledged.isEmpty())
            shell(database(), QStringLiteral("insert into tuser (aname, apassword) values ('agent', 'pw')"));
        acknowledged += writeWithOutsideReads(signal == SIGTERM ? QStringLiteral("term") : QStringLiteral("kill"));
        stop(signal);
        expectStored(acknowledged);
    }
}

TEST_F(Durability, ASigtermUnderWritesAnswersEveryRequestThatBegan) {
    // Agents write without a pause while the server is told to stop: every
    // row in the file belongs to a request that was answered true, so a
    // client that heard nothing (or a refusal) may write again without
    // writing twice.
    const QString exe = programDir() + QStringLiteral("Norvex");
    ASSERT_TRUE(QFile::copy(QStringLiteral(NORVEX_EXE), exe));
    ASSERT_NO_FATAL_FAILURE(start(exe));
    shell(database(), QStringLiteral("insert into tuser (aname, apassword) values ('agent', 'pw')"));
    std::vector<std::shared_ptr<IHTTPChatService>> agents;
    for (int c = 0; c < 8; ++c) agents.push_back(agent());
    std::atomic<bool> stopped{false};
    std::atomic<int> written{0};
    std::mutex m;
    QStringList acknowledged;
    std::vector<std::thread> writers;
    for (int c = 0; c < 8; ++c)
        writers.emplace_back([&, c] {
            for (int i = 0; !stopped; ++i) {
                const QString name = QStringLiteral("w-%1-%2").arg(c).arg(i);
                bool ok = false;
                try {
                    ok = agents[c]->Updata(
                        QStringLiteral("insert into calltask (callname) values ('%1')").arg(name).toUtf8());
                } catch (const std::exception &) {
                    // stopped: refused, or the port was closed
                }
                if (!ok) continue;
                ++written;
                std::lock_guard l(m);
                acknowledged << name;
            }
        });
    ASSERT_TRUE(testsupport::waitFor([&] { return written.load() >= 200; }));
    ::kill(pid_t(server_->processId()), SIGTERM);
    EXPECT_TRUE(server_->waitForFinished(testsupport::kHangGuardMs));
    EXPECT_EQ(server_->exitStatus(), QProcess::NormalExit);
    server_.reset();
    stopped = true;
    for (auto &t : writers) t.join();
    expectStored(acknowledged);
}

TEST_F(Durability, RestoredRowsAndLaterWritesSurviveAnOutsideReaderAndEveryStop) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "kill -9");
        ASSERT_NO_FATAL_FAILURE(start(QStringLiteral(CONSOLE_HOST_EXE), {programDir()}));
        ASSERT_EQ(hostSays(QString()), QStringLiteral("ready"));
        shell(database(), QStringLiteral("delete from calltask"));
        if (shell(database(), QStringLiteral("select count(*) from tuser where aname = 'agent'")) == QLatin1String("0"))
            shell(database(), QStringLiteral("insert into tuser (aname, apassword) values ('agent', 'pw')"));
        const QStringList kept = writeWithOutsideReads(QStringLiteral("kept"), 1);
        const QString backup = home_.path() + QStringLiteral("/before.bak");
        QFile::remove(backup);
        EXPECT_EQ(pickInHost("N11", backup), QStringLiteral("数据库备份成功！"));
        writeWithOutsideReads(QStringLiteral("dropped"), 1);

        EXPECT_EQ(pickInHost("N12", backup), QStringLiteral("数据库还原成功！！"));
        const QStringList later = writeWithOutsideReads(QStringLiteral("later"), 2);
        stop(signal);
        expectStored(kept + later);
    }
}

// A backup grows beside its target in the folder the administrator chose; a
// kill while it does leaves the copy there, and the next start removes it.
// The kill is the file size limit's: the copy is bigger than the limit, the
// live database was made before it, so the server dies inside the copy.
TEST_F(Durability, ACopyLeftByAKilledBackupIsGoneAfterTheNextStart) {
    const QString chosen = home_.path() + QStringLiteral("/chosen folder");
    ASSERT_TRUE(QDir().mkpath(chosen));
    constexpr rlim_t kLimit = 4 << 20;
    ASSERT_NO_FATAL_FAILURE(start(QStringLiteral(CONSOLE_HOST_EXE), {programDir()}));
    ASSERT_EQ(hostSays(QString()), QStringLiteral("ready"));
    shell(database(), QStringLiteral("create table ballast (b blob); insert into ballast values (zeroblob(8388608));"));
    stop(SIGTERM);
    ASSERT_GT(QFileInfo(database()).size(), qint64(kLimit));

    childSetup_ = [] {
        const rlimit size{kLimit, kLimit}, core{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &size);
        ::setrlimit(RLIMIT_CORE, &core);
    };
    ASSERT_NO_FATAL_FAILURE(start(QStringLiteral(CONSOLE_HOST_EXE), {programDir()}));
    ASSERT_EQ(hostSays(QString()), QStringLiteral("ready"));
    const qint64 pid = server_->processId();
    server_->write("N11\n");
    ASSERT_EQ(hostSays(QStringLiteral("done: ")), QStringLiteral("N11"));
    EXPECT_FALSE(
        os::sendCopyData(kTitle, 1624, 74, os::copyDataFromText(chosen + QStringLiteral("/manual.bak")), 60000));
    ASSERT_TRUE(server_->waitForFinished(testsupport::kHangGuardMs));
    EXPECT_EQ(server_->exitStatus(), QProcess::CrashExit);
    const QString partial = QStringLiteral("manual.bak.partial-%1").arg(pid);
    ASSERT_TRUE(QDir(chosen).entryList(QDir::Files).contains(partial))
        << QDir(chosen).entryList().join(u' ').toStdString();
    server_.reset();

    childSetup_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(start(QStringLiteral(CONSOLE_HOST_EXE), {programDir()}));
    ASSERT_EQ(hostSays(QString()), QStringLiteral("ready"));
    EXPECT_EQ(QDir(chosen).entryList(QDir::Files), QStringList()) << "left in the chosen folder";
    EXPECT_FALSE(QFileInfo::exists(home_.dataDir() + QStringLiteral("/BackupFolders")));
    EXPECT_EQ(shell(database(), QStringLiteral("pragma integrity_check")), QStringLiteral("ok"));
    stop(SIGTERM);
}

} // namespace

// A full disk fails the statement and the log line that would tell of it; the
// client still gets its answer, false, and the service goes on.
TEST_F(Durability, UpdataOnAFullDiskAnswersFalse) {
    templateExtra_ = QStringLiteral("[SERVICE]\nRequireUserlogin=0\n");
    QDir().mkpath(home_.dataDir());
    ASSERT_NO_FATAL_FAILURE(start(QStringLiteral(CONSOLE_HOST_EXE),
                                  {programDir(), QStringLiteral("--small-disk"), home_.dataDir(), QStringLiteral("1m")},
                                  false));
    const QString first = hostSays(QString());
    if (first.startsWith(QLatin1String("no-small-disk")))
        GTEST_SKIP() << "no file system of our own can be made here: " << first.toStdString();
    ASSERT_EQ(first, QStringLiteral("ready"));

    std::shared_ptr<IHTTPChatService> agent = client();
    // The host said "ready" once its data module existed.
    ASSERT_TRUE(agent->Updata("delete from calltask where id < 0"));
    const QByteArray big = "insert into calltask (callname) values (hex(randomblob(50000)))";
    int written = 0, refused = 0;
    for (int i = 0; i < 40 && refused < 5; ++i) {
        bool answer = true;
        ASSERT_NO_THROW(answer = agent->Updata(big)) << "after " << written << " rows";
        (answer ? written : refused)++;
    }
    EXPECT_GT(written, 0);
    EXPECT_EQ(refused, 5);
    // Reading still works.
    qint32 rows = 0, pages = 0;
    EXPECT_NE(agent->SelectData(10, 1, "id", "id", "calltask", "", "", rows, pages), nullptr);
    EXPECT_EQ(rows, written);
    stop(SIGTERM);
}
