#pragma once
// PageShowOne on SQLite: one page of a query the clients compose, with the
// inputs and outputs of the SQL Server procedure of the same name.
namespace norvex {

// Registers it with the platform's SQLite procedures (db::StoredProc).
void RegisterPageShowOne();

} // namespace norvex
