#pragma once
// The data module: the service's database connections, datasets and data-packet
// providers. One instance, RODataSnapModule1, serves HTTPChatService's data
// operations; further instances come from the pool of the application-server
// service "pelixIAppServer". Every instance copies the console connection's
// settings when it is made, so a later change reaches it at the next start.
#include "platform/db/Connection.h"
#include "platform/provider/DataSnapModule.h"

#include <memory>

namespace norvex {

class ServerConsole;

class TRODataSnapModule1 : public provider::TRODataSnapModule {
public:
    // An instance of the pool: takes the console connection's settings; raises
    // while the global instance is not made yet (start-up).
    explicit TRODataSnapModule1(ServerConsole &console);
    TRODataSnapModule1(const db::ConnectionSettings &settings, ServerConsole &console);
    ~TRODataSnapModule1() override;

    // OnCreate: every ADO connection gets the console connection's settings.
    void RODataSnapModuleCreate(const db::ConnectionSettings &settings);

    db::Connection ADOConnection1{QStringLiteral("ADOConnection1")};
    db::Connection ADOConnection2{QStringLiteral("ADOConnection2")};
    db::Connection ADOConnection3{QStringLiteral("ADOConnection3")};
    db::Connection ADOConnection4{QStringLiteral("ADOConnection4")};
    db::Connection ADOConnection5{QStringLiteral("ADOConnection5")};
    db::Connection ADOConnection6{QStringLiteral("ADOConnection6")};
    db::Connection ADOConnection7{QStringLiteral("ADOConnection7")};
    db::Connection ADOConnection8{QStringLiteral("ADOConnection8")};
    db::Connection ADOConnection9{QStringLiteral("ADOConnection9")};
    // SQL Server, nothing set; no operation opens it (the restore closes it).
    db::Connection UniConnection1{QStringLiteral("UniConnection1")};

    provider::TQuery uniQuery1{QStringLiteral("uniQuery1"), &ADOConnection1};
    provider::TQuery uniQuery2{QStringLiteral("uniQuery2"), &ADOConnection2};
    provider::TQuery uniQuery3{QStringLiteral("uniQuery3"), &ADOConnection3};
    provider::TQuery uniQuery4{QStringLiteral("uniQuery4"), &ADOConnection4};
    provider::TQuery uniQuery5{QStringLiteral("uniQuery5"), &ADOConnection5};
    provider::TQuery uniQuery6{QStringLiteral("uniQuery6"), &ADOConnection6};
    provider::TQuery uniQuery7{QStringLiteral("uniQuery7"), &ADOConnection7};
    provider::TQuery Logquery{QStringLiteral("Logquery"), &ADOConnection9};
    provider::TStoredProcDataSet sp1{QStringLiteral("sp1"), ADOConnection8};
    // On UniConnection2, an Access connection (user "admin") that names no
    // database: every use fails with that connection's error.
    provider::TQuery RecSql{QStringLiteral("RecSql"), nullptr};

    provider::TDataSetProvider DataSetProvider1{QStringLiteral("DataSetProvider1"), &uniQuery1};
    provider::TDataSetProvider DataSetProvider2{QStringLiteral("DataSetProvider2"), &uniQuery2};
    provider::TDataSetProvider DataSetProvider3{QStringLiteral("DataSetProvider3"), &uniQuery3};
    provider::TDataSetProvider DataSetProvider4{QStringLiteral("DataSetProvider4"), &uniQuery4};
    provider::TDataSetProvider DataSetProvider5{QStringLiteral("DataSetProvider5"), &uniQuery5};
    provider::TDataSetProvider DataSetProvider6{QStringLiteral("DataSetProvider6"), &uniQuery6};
    provider::TDataSetProvider DataSetProvider7{QStringLiteral("DataSetProvider7"), &sp1};
    provider::TDataSetProvider DataSetProvider8{QStringLiteral("DataSetProvider8"), &RecSql};
    provider::TDataSetProvider DataSetProvider9{QStringLiteral("DataSetProvider9"), &uniQuery7};

private:
    void exportProviders();
};

// The global instance, or null in the start-up gap before it is made and after
// it is destroyed. Callers keep the pointer for the length of their call.
std::shared_ptr<TRODataSnapModule1> RODataSnapModule1();
// Start-up makes it once the console connection's settings are read.
void CreateRODataSnapModule1(ServerConsole &console);
void DestroyRODataSnapModule1();
// The global instance; in the start-up gap (and once it is gone at the end)
// raises the error the client is answered with: the server is starting.
std::shared_ptr<TRODataSnapModule1> requireRODataSnapModule1();

// Registers the pooled class factory "pelixIAppServer" (25 instances, more on
// demand, none in advance), whose instances serve console, in place of any
// earlier one; the service host does it beside the HTTPChatService one.
void RegisterRODataSnapModuleFactory(ServerConsole &console);

} // namespace norvex
