#pragma once
// Setting the administrator password from the command line: the console itself
// only checks it, and a fresh database has none.
#include <QString>

#include <cstdio>

namespace norvex {

// Stores `password` as the administrator's (the tuser row "admin", scrambled
// the way the console compares it) in the database the configuration names,
// creating the configuration and the database when they are missing. Raises
// kesta::Exception. programDir: see TDBServerMainForm (the template's folder).
void SetAdminPassword(const QString &password, const QString &programDir = QString());

// `Norvex --set-admin-password`: reads the password from the first line of
// standard input and reports on standard error; returns the exit code.
int SetAdminPasswordMain(std::FILE *in = stdin);

} // namespace norvex
