#pragma once
#include "platform/db/Connection.h"
#include "platform/db/ConnectionPool.h"
#include "server/database/Database.h"
#include "tests/support/SqliteSettings.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

// A fresh folder for SQLite databases per test, with a new database in it.
class SqliteFixture : public ::testing::Test {
protected:
    // The program's schema, folder and PageShowOne, as the program hands them
    // in, then the test's database (opening never makes one).
    void SetUp() override {
        norvex::InstallDatabase();
        ASSERT_TRUE(db::Connection::createSqliteDatabase(sqlite()));
    }
    // The pool outlives a test: its connections to this test's files close with it.
    void TearDown() override {
        db::ConnectionPool::releaseThread();
        db::ConnectionPool::closeIdle();
    }

    db::ConnectionSettings sqlite(const QString &folder = {}, const QString &name = QStringLiteral("phonecall")) const {
        return testsupport::sqliteIn(folder.isEmpty() ? dir.path() : folder, name);
    }
    QString file(const QString &name = QStringLiteral("phonecall")) const {
        return dir.path() + QLatin1Char('/') + name + QStringLiteral(".db");
    }

    QTemporaryDir dir;
};
