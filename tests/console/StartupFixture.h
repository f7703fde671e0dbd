#pragma once
#include "server/console/DBServerMain.h"
#include "server/console/DatasetUnit.h"
#include "server/console/NorvexProgram.h"
#include "server/console/ServerLog.h"
#include "server/console/VclSupport.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// A private home and program folder for each start of the server.
class StartupFixture : public ::testing::Test {
protected:
    void SetUp() override {
        norvex::resetTerminateRequest();
        norvex::SettingsOpenedFromMenu = false;
    }
    void TearDown() override { norvex::resetTerminateRequest(); }

    QString programDir() const { return program_.path() + QStringLiteral("/"); }

    // The day's log as written so far (empty when there is none).
    QString dayLog() const {
        QFile f(norvex::serverLogFile(home_.path(), QDate::currentDate()));
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }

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

    testsupport::TempHome home_;
    QTemporaryDir program_;
};
