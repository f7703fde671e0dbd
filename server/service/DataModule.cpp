#include "server/service/DataModule.h"

#include "platform/db/ClientStatement.h"
#include "server/service/AppServerLibrary_Intf.h"
#include "server/service/AppServerLibrary_Invk.h"
#include "server/service/ServerConsole.h"

#include <QFile>

#include <mutex>

// Resources of a static library are registered by hand, outside any namespace.
static void initAppServerResources() { Q_INIT_RESOURCE(AppServerLibrary); }

namespace norvex {

namespace {

std::mutex g_moduleMutex;
std::shared_ptr<TRODataSnapModule1> g_module;

// The endpoint serves before start-up has read the database settings and made
// the global module. A call that needs the database is refused then with this
// error, never answered as if the database had said no (a login "false" reads
// as a wrong password).
kesta::Exception serverStarting() {
    return kesta::Exception(QStringLiteral("The server is starting: try again in a moment"),
                            QStringLiteral("EServerStarting"));
}

} // namespace

// An instance of the pool takes the settings as they are once start-up has
// settled them (the global module exists from then on); before, they are not
// the ones configured, and a pooled instance would keep them.
TRODataSnapModule1::TRODataSnapModule1(ServerConsole &console)
    : TRODataSnapModule1((requireRODataSnapModule1(), console.consoleConnectionSettings()), console) {}

TRODataSnapModule1::TRODataSnapModule1(const db::ConnectionSettings &settings, ServerConsole &console) {
    // The agents' passwords stay inside the server: every statement a client
    // composes reads them as NULL, whichever of the module's datasets runs it.
    // Writing them stays open, and Userlogin, the program's own statement, checks them.
    db::setHiddenColumns({{QStringLiteral("tuser"), QStringLiteral("apassword")}});
    RODataSnapModuleCreate(settings);
    exportProviders();
    EventRepository = console.EventRepository();
    SessionManager = console.SessionManager();
}

TRODataSnapModule1::~TRODataSnapModule1() = default;

void TRODataSnapModule1::RODataSnapModuleCreate(const db::ConnectionSettings &settings) {
    // The settings are copied as they stand; nothing is opened here.
    for (db::Connection *c : {&ADOConnection1, &ADOConnection2, &ADOConnection3, &ADOConnection4, &ADOConnection5,
                              &ADOConnection6, &ADOConnection7, &ADOConnection8, &ADOConnection9})
        c->setSettings(settings);
}

void TRODataSnapModule1::exportProviders() {
    for (provider::TDataSetProvider *p :
         {&DataSetProvider1, &DataSetProvider2, &DataSetProvider3, &DataSetProvider4, &DataSetProvider5,
          &DataSetProvider6, &DataSetProvider7, &DataSetProvider8, &DataSetProvider9})
        RegisterProvider(p);
}

std::shared_ptr<TRODataSnapModule1> RODataSnapModule1() {
    std::lock_guard lock(g_moduleMutex);
    return g_module;
}

void CreateRODataSnapModule1(ServerConsole &console) {
    auto m = std::make_shared<TRODataSnapModule1>(console.consoleConnectionSettings(), console);
    std::lock_guard lock(g_moduleMutex);
    g_module = std::move(m);
}

void DestroyRODataSnapModule1() {
    std::shared_ptr<TRODataSnapModule1> old;
    {
        std::lock_guard lock(g_moduleMutex);
        old.swap(g_module);
    }
    // Calls still running keep their own reference; the last one frees it.
}

std::shared_ptr<TRODataSnapModule1> requireRODataSnapModule1() {
    auto m = RODataSnapModule1();
    if (!m) throw serverStarting();
    return m;
}

void RegisterRODataSnapModuleFactory(ServerConsole &console) {
    remoting::RegisterClassFactory(std::make_shared<remoting::TROPooledClassFactory>(
        kpelixIAppServerName, [&console] { return std::make_unique<TRODataSnapModule1>(console); },
        [] { return std::make_unique<TpelixIAppServer_Invoker>(); }, 25, remoting::PoolBehaviour::pbCreateAdditional));
}

} // namespace norvex

QByteArray AppServerLibraryRodl() {
    initAppServerResources();
    QFile f(QStringLiteral(":/APPSERVERRODL"));
    if (!f.open(QIODevice::ReadOnly))
        throw kesta::Exception(QStringLiteral("The resource APPSERVERRODL is missing"), QStringLiteral("EROException"));
    return f.readAll();
}
