#pragma once
// One bounded pool of open connections per database, shared by every
// db::Connection that names the same database: the console's, those of every
// data-module instance and those the request workers use. A thread takes one
// connection of a database on its first use and holds it until it gives its
// connections back (a request worker after each request) or ends; meanwhile
// no other thread uses it. When every connection of a database is taken, a
// thread waits for one to come back, up to a time limit.
#include <QSqlDatabase>
#include <QString>

namespace db {

struct ConnectionSettings;

class ConnectionPool {
public:
    // The calling thread's connection to the database s names, opened when the
    // pool has none free. Raises kesta::Exception (EDatabaseError) when it
    // cannot open one or none comes free in time.
    static QSqlDatabase lease(const ConnectionSettings &s, int loginTimeout);
    // Gives back the calling thread's connection to the database s names.
    static void giveBack(const ConnectionSettings &s);
    // Gives back every connection the calling thread holds.
    static void releaseThread();

    // Connections per database (default: two per CPU the process may run on,
    // at least four).
    static int maxPerDatabase();
    static void setMaxPerDatabase(int n);

    // Open connections over all databases, taken or free.
    static int openCount();
    // Closes the free connections of every database (taken ones stay).
    static void closeIdle();
    // Connection names the pool uses start with this.
    static QString namePrefix();
};

} // namespace db
