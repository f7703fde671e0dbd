#pragma once
// What a connection of the pool keeps while it stays open, so that a call
// that comes back again and again does not pay for the same work each time:
// - statements that only read, prepared once and run again with new values
//   (a paging procedure's count and page), up to a bound per connection, the
//   least recently used going first;
// - facts a caller derives from the schema (a table's keys and columns),
//   derived again once the schema has changed (PRAGMA schema_version: the
//   database file's schema cookie, which every CREATE, ALTER and DROP of any
//   connection moves, and nothing else does).
// The pool finalizes and forgets them before it closes a connection, broken
// ones included. Connections outside the pool and databases other than SQLite
// keep nothing: there every call prepares and derives afresh.
#include "platform/db/StoredProc.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>

namespace db {

// Runs sql, the values bound in order to its '?' markers, as exec() (Query.h)
// does, and hands back its rows, before the first. A statement the connection
// keeps is used when there is one: it is reset and its values cleared when
// the rows are dropped, so nothing of one call (values, an open read, a
// transaction) reaches the next. Prepared through prepareStatement
// (ClientStatement.h) as any statement is; a kept statement serves again only
// under a fence like the one it was checked under: prepared outside a client
// statement guard, only outside one; under one, only under a guard that hides
// the same columns. A statement still in use is not handed out twice: the
// second caller prepares one of its own. A statement that writes is not kept.
// Raises kesta::Exception (EDatabaseError) with the driver's text.
ResultRows execCached(const QSqlDatabase &db, const QString &sql, const QVariantList &values = {});

// The facts make derives, kept per connection under key until the schema
// changes. make runs on every call where nothing is kept (see above); what it
// raises reaches the caller and nothing is kept.
std::shared_ptr<const void> schemaFacts(const QSqlDatabase &db, const QString &key,
                                        const std::function<std::shared_ptr<const void>()> &make);

// Finalizes and forgets what the connection keeps. The pool calls it before
// it closes a connection.
void dropCached(const QSqlDatabase &db);

// Statements kept per connection (default 128).
int cachedStatementsPerConnection();
void setCachedStatementsPerConnection(int n);

} // namespace db
