#pragma once
#include "server/console/DBServerMain.h"
#include "server/console/DatabaseSettingsDialog.h"
#include "server/console/NorvexProgram.h"
#include "server/console/VclSupport.h"
#include "tests/support/ServerLogs.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

// A private home and program folder for each start of the server.
class StartupFixture : public ::testing::Test {
protected:
    void SetUp() override { norvex::resetTerminateRequest(); }
    void TearDown() override { norvex::resetTerminateRequest(); }

    QString programDir() const { return program_.path() + QStringLiteral("/"); }

    // The server's log as written so far, of whichever days (empty when there is none).
    QString dayLog() const { return testsupport::serverLogText(home_.path()); }

    // The template beside the program; SQLite unless the text says otherwise.
    void writeTemplate(const QString &body) {
        QFile f(programDir() + QStringLiteral("ServerConfig.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body.toUtf8());
    }
    static QString sqliteTemplate(int port, int autoRun = 1, const QString &extra = QString(),
                                  const QString &server = QString()) {
        return QStringLiteral("[SYSTEM]\nPORT=%1\nAutoRun=%2\n[DATABASE]\nPROVIDER=SQLite\nSERVER=%4\n"
                              "DBNAME=phonecall\nUSERNAME=\nPASSWORD=\ndatabaseback=1\nbackDay=1\n%3")
            .arg(port)
            .arg(autoRun)
            .arg(extra, server);
    }

    // The operator's message when the endpoint cannot take its port.
    static QString portRefused(int port) {
        return QStringLiteral("无法在端口 %1 上启动服务：端口已被占用或不可用").arg(port);
    }

    // Starts the program in this process with what prepare(port) puts in place
    // (the template, a per-user file) naming a free port, kept in port_. A port
    // another process took after the look is refused by the endpoint at once;
    // the start is then made again on another port, from a fresh per-user
    // folder. Start-up's windows are answered by `answer` (closed by default);
    // `seen` gets the texts of those the kept start showed.
    std::unique_ptr<norvex::NorvexProgram> startOnFreePort(const std::function<void(int port)> &prepare,
                                                           QStringList *seen = nullptr,
                                                           const testsupport::ModalAnswerer::Answer &answer = {}) {
        std::unique_ptr<norvex::NorvexProgram> program;
        QStringList shown;
        testsupport::onFreePort([&](int port) {
            if (program) { // the start before found its port taken
                program.reset();
                QDir(home_.dataDir()).removeRecursively();
                norvex::resetTerminateRequest();
            }
            port_ = port;
            prepare(port);
            testsupport::ModalAnswerer modals(answer);
            program = norvex::startNorvex(programDir());
            shown = modals.seen();
            return program && !program->mainForm->ROServer.Active() && shown.contains(portRefused(port));
        });
        if (seen) *seen = shown;
        return program;
    }
    // Starts the program's executable as `child` (its environment and channels
    // set by the caller) on a free port kept in port_: prepare(port) writes its
    // configuration. Returns once the child itself listens on the port. A port
    // another process took after the look shows in the day's log; the child is
    // then ended and started again on another port, from a fresh per-user
    // folder. Call it under ASSERT_NO_FATAL_FAILURE.
    void startChild(QProcess &child, const QString &exe, const std::function<void(int port)> &prepare) {
        testsupport::ChildPort how = testsupport::ChildPort::Ended;
        testsupport::onFreePort([&](int port) {
            if (how == testsupport::ChildPort::Taken) { // the start before found its port taken
                child.kill();
                child.waitForFinished(testsupport::kHangGuardMs);
                QDir(home_.dataDir()).removeRecursively();
            }
            port_ = port;
            prepare(port);
            child.start(exe, {});
            how = child.waitForStarted(testsupport::kHangGuardMs)
                      ? testsupport::awaitChildPort(child, port, [this] { return dayLog(); })
                      : testsupport::ChildPort::Ended;
            return how == testsupport::ChildPort::Taken;
        });
        ASSERT_NE(how, testsupport::ChildPort::Taken) << "no free port could be had";
        ASSERT_EQ(how, testsupport::ChildPort::Listening) << "the program ended or never listened on its port";
    }

    // The same with the SQLite template and nothing else.
    std::unique_ptr<norvex::NorvexProgram> startOnFreePort() {
        return startOnFreePort([this](int port) { writeTemplate(sqliteTemplate(port)); });
    }

    testsupport::TempHome home_;
    QTemporaryDir program_;
    int port_ = 0;
};
