// The application-server service and the data operations through the real
// endpoint and the real client side.
#include "tests/dataservice/DataFixture.h"

#include "platform/text/CodePage.h"

#include <QDir>

#include <atomic>
#include <thread>

using namespace dstest;
using namespace provider;

namespace {

// AS_ApplyUpdates and AS_RowRequest take their packet as a variant here, so encoded packet bytes
// are wrapped as a QByteArray variant.
QVariant packetVariant(const QByteArray &packet) { return QVariant(packet); }

} // namespace

TEST_F(DataEndpointTest, ProviderNamesAndRefusals) {
    const QVariant names = app->AS_GetProviderNames();
    QStringList expected;
    // The exported providers are exactly DataSetProvider1 to DataSetProvider9, in that order, so
    // DataSetProvider10 below is the first name past the end.
    for (int i = 1; i <= 9; ++i) expected << QStringLiteral("DataSetProvider%1").arg(i);
    EXPECT_EQ(names.toStringList(), expected);

    QVariant owner = QStringLiteral("mine"), params;
    int recs = 0;
    EXPECT_TRUE(errorOf([&] {
                    // The refusal message must name the unknown provider. The next call shows that
                    // a known name like uniQuery1 is refused the same way.
                    app->AS_GetRecords(QStringLiteral("DataSetProvider10"), -1, recs, 3, {}, params, owner);
                }).contains(QStringLiteral("Provider \"DataSetProvider10\" is not exported.")));
    EXPECT_TRUE(errorOf([&] {
                    app->AS_GetParams(QStringLiteral("uniQuery1"), owner);
                }).contains(QStringLiteral("Provider \"uniQuery1\" is not exported.")));
    // The Access connection names no database: every call to its provider fails so.
    EXPECT_TRUE(errorOf([&] {
                    app->AS_GetRecords(QStringLiteral("DataSetProvider8"), -1, recs, 3,
                                       QStringLiteral("select * from rec"), params, owner);
                }).contains(QStringLiteral("No database name is set")));
    // A data request to an exported provider answers with a null variant rather than an error.
    EXPECT_TRUE(app->AS_DataRequest(QStringLiteral("DataSetProvider1"), 5).isNull());

    // The service's class factory is looked up by service name; its pool size bounds how many
    // service objects serve calls at once.
    auto factory = remoting::FindClassFactory(QStringLiteral("pelixIAppServer"));
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->PoolSize(), 25);
}

TEST_F(DataEndpointTest, GetRecordsWithCommandTextParamsAndParts) {
    addTasks(10);
    QVariant owner = 7;
    // One input parameter named line, bound to :line in the command text below.
    QVariant params = paramsToVariant({{QStringLiteral("line"), QStringLiteral("L1"), pdInput}});
    int recs = -1;
    // Count -1 asks for all matching rows. The owner data goes in as 7 and must come back
    // unchanged.
    const QVariant packet = app->AS_GetRecords(
        QStringLiteral("DataSetProvider1"), -1, recs, 3,
        QStringLiteral("select id, lineid from calltask where lineid = :line order by id"), params, owner);
    EXPECT_EQ(owner, 7);
    ClientDataSet cds;
    cds.loadPacket(packetOf(packet));
    // recs reports the rows sent. Here four of the ten tasks carry lineid L1, ordered by id from 1
    // to 10.
    EXPECT_EQ(recs, 4);
    ASSERT_EQ(cds.rowCount(), 4);
    EXPECT_EQ(cds.value(0, QStringLiteral("id")).toInt(), 1);
    EXPECT_EQ(cds.value(3, QStringLiteral("id")).toInt(), 10);

    // Count 0: the fields only.
    QVariant none;
    // Count 0 returns only the field definitions, which is how a client learns the schema of
    // tuser: nine fields, with id marked as key.
    cds.loadPacket(packetOf(app->AS_GetRecords(QStringLiteral("DataSetProvider2"), 0, recs, 1,
                                               QStringLiteral("select * from tuser"), none, owner)));
    EXPECT_EQ(recs, 0);
    EXPECT_EQ(cds.rowCount(), 0);
    EXPECT_EQ(cds.fields().size(), 9);
    EXPECT_TRUE(cds.fields()[cds.fieldIndex(QStringLiteral("id"))].isKey());

    // The paging procedure behind DataSetProvider7, named as command text.
    const Params paging{{QStringLiteral("PageSize"), 3, pdInput},
                        {QStringLiteral("PageCurrent"), 2, pdInput},
                        {QStringLiteral("FdName"), QStringLiteral("id"), pdInput},
                        {QStringLiteral("fromstr"), QStringLiteral("calltask"), pdInput},
                        {QStringLiteral("selectstr"), QStringLiteral("id"), pdInput},
                        {QStringLiteral("orderbystr"), QString(), pdInput},
                        {QStringLiteral("wherestr"), QStringLiteral("id > 1"), pdInput}};
    QVariant procParams = paramsToVariant(paging);
    // PageShowOne is passed as command text with its parameters. With where id > 1, rows 2 to 10
    // qualify (nine rows). At page size 3, page 1 is 2, 3, 4 and page 2 starts at 5.
    cds.loadPacket(packetOf(app->AS_GetRecords(QStringLiteral("DataSetProvider7"), -1, recs, 3,
                                               QStringLiteral("PageShowOne"), procParams, owner)));
    ASSERT_EQ(cds.rowCount(), 3);
    EXPECT_EQ(cds.value(0, QStringLiteral("id")).toInt(), 5);
    // Params is InOut, so the previous call may have rewritten procParams; they are rebuilt before
    // the procedure is run again.
    procParams = paramsToVariant(paging);
    // Run through AS_Execute, the procedure reports its total in the CountRows output parameter:
    // the nine qualifying rows.
    app->AS_Execute(QStringLiteral("DataSetProvider7"), QStringLiteral("PageShowOne"), procParams, owner);
    int countRows = -1;
    for (const Param &p : paramsFromVariant(procParams))
        if (p.name == QLatin1String("CountRows")) countRows = p.value.toInt();
    EXPECT_EQ(countRows, 9);

    // Fetching in parts on one module: each call continues where the last stopped.
    norvex::TRODataSnapModule1 m(console);
    QVariant p2, o2;
    QList<int> seen;
    QString text = QStringLiteral("select id from calltask order by id");
    for (int call = 0; call < 4; ++call) {
        // Only the first call resets and gives the command text. Later calls ask for three more
        // rows each, so ten rows arrive as 3, 3, 3 and 1 over four calls.
        cds.loadPacket(packetOf(m.AS_GetRecords(QStringLiteral("DataSetProvider3"), 3, recs,
                                                call == 0 ? grMetaData | grReset : grMetaData, text, p2, o2)));
        // Later calls pass empty text, so they continue the open cursor instead of starting a new
        // statement.
        text.clear();
        for (int i = 0; i < cds.rowCount(); ++i) seen << cds.value(i, 0).toInt();
    }
    EXPECT_EQ(seen, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(DataEndpointTest, ApplyUpdatesExecuteAndRowRequest) {
    addTasks(4);
    QVariant owner, params;
    int recs = 0;
    ClientDataSet cds;
    cds.loadPacket(
        packetOf(app->AS_GetRecords(QStringLiteral("DataSetProvider4"), -1, recs, 3,
                                    QStringLiteral("select id, callname, calljg from calltask"), params, owner)));
    ASSERT_EQ(cds.rowCount(), 4);
    // Three edits and one insert form the delta; then row id 4, edited at index 3, is deleted
    // behind the client's back.
    cds.setValue(0, QStringLiteral("calljg"), 2);
    cds.setValue(1, QStringLiteral("callname"), QStringLiteral("renamed"));
    cds.setValue(3, QStringLiteral("calljg"), 4);
    cds.append({{QStringLiteral("callname"), QStringLiteral("added")}});
    sql(QStringLiteral("delete from calltask where id = 4")); // someone else was quicker

    int errors = -1;
    // MaxErrors -1 sets no limit. Each change is applied on its own, the failures are counted in
    // errors, and the answer packet carries only the rows that failed.
    const QVariant answer =
        app->AS_ApplyUpdates(QStringLiteral("DataSetProvider4"), packetVariant(cds.delta()), -1, errors, owner);
    EXPECT_EQ(errors, 1);
    const DeltaPacket failed = decodeDelta(packetOf(answer));
    ASSERT_EQ(failed.rows.size(), 1);
    // The failed row is identified by its original key value, id 4.
    EXPECT_EQ(failed.rows[0].original[0], 4);
    EXPECT_EQ(failed.rows[0].error, QStringLiteral("Record not found or changed by another user"));
    // With no limit the good rows stand.
    EXPECT_EQ(scalar(QStringLiteral("select calljg from calltask where id = 1")).toInt(), 2);
    EXPECT_EQ(scalar(QStringLiteral("select callname from calltask where id = 2")).toString(),
              QStringLiteral("renamed"));
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask where callname = 'added'")).toInt(), 1);

    // A delta of a packet that names no table goes to the provider's statement's table.
    DeltaPacket d;
    d.fields = {{QStringLiteral("id"), FieldType::Integer, 0, ffKey}};
    d.rows << DeltaRow{RowChange::Delete, {1}, {}, {}, {}, 0};
    errors = -1;
    EXPECT_TRUE(errorOf([&] {
                    app->AS_ApplyUpdates(QStringLiteral("DataSetProvider5"), packetVariant(encodeDelta(d)), 0, errors,
                                         owner);
                }).contains(QStringLiteral("no table name")));
    // Once the delta names its table, the same delete goes through with MaxErrors 0 and no errors.
    d.table = QStringLiteral("calltask");
    app->AS_ApplyUpdates(QStringLiteral("DataSetProvider5"), packetVariant(encodeDelta(d)), 0, errors, owner);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask where id = 1")).toInt(), 0);

    // Execute with named parameters.
    QVariant execParams = paramsToVariant({{QStringLiteral("jg"), 6, pdInput}, {QStringLiteral("id"), 2, pdInput}});
    // Named parameters bind by name, and they come back in the order given, with jg first.
    app->AS_Execute(QStringLiteral("DataSetProvider6"),
                    QStringLiteral("update calltask set calljg = :jg where id = :id"), execParams, owner);
    EXPECT_EQ(scalar(QStringLiteral("select calljg from calltask where id = 2")).toInt(), 6);
    const Params back = paramsFromVariant(execParams);
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[0].name, QStringLiteral("jg"));

    // RowRequest refresh reads the row again by its key.
    DataPacket row;
    row.table = QStringLiteral("calltask");
    row.fields = {{QStringLiteral("id"), FieldType::Integer, 0, ffKey},
                  {QStringLiteral("calljg"), FieldType::Integer, 0, 0}};
    row.rows << QVariantList{2, 0};
    cds.loadPacket(packetOf(
        app->AS_RowRequest(QStringLiteral("DataSetProvider1"), packetVariant(encodePacket(row)), rrRefresh, owner)));
    ASSERT_EQ(cds.rowCount(), 1);
    EXPECT_EQ(cds.value(0, QStringLiteral("calljg")).toInt(), 6);
}

TEST_F(DataEndpointTest, GetParamsOfAStatement) {
    norvex::TRODataSnapModule1 m(console);
    // A colon inside a quoted literal is no parameter, so only line and jg are reported, in the
    // order they appear.
    m.uniQuery2.SetCommandText(
        QStringLiteral("select * from calltask where lineid = :line and calljg = :jg and x = ':no'"));
    QVariant owner;
    const Params p = paramsFromVariant(m.AS_GetParams(QStringLiteral("DataSetProvider2"), owner));
    ASSERT_EQ(p.size(), 2);
    EXPECT_EQ(p[0].name, QStringLiteral("line"));
    EXPECT_EQ(p[1].name, QStringLiteral("jg"));
}

TEST_F(DataEndpointTest, DataOperationsThroughTheEndpoint) {
    addTasks(30);
    addUser(QStringLiteral("Remote"), QStringLiteral("pw"), 1, QStringLiteral("8100"));
    qint32 rows = 0, pages = 0;
    // Page size 20, page 2 of 30 rows: pages comes out as 2, and the second page holds ids 21 to
    // 30, ten rows.
    auto page = chat->SelectData(20, 2, "id", "id, callname", "calltask", "", "", rows, pages);
    ASSERT_TRUE(page);
    EXPECT_EQ(rows, 30);
    EXPECT_EQ(pages, 2);
    ClientDataSet cds;
    cds.loadBinary(page.get());
    ASSERT_EQ(cds.rowCount(), 10);
    EXPECT_EQ(cds.value(0, QStringLiteral("id")).toInt(), 21);

    QByteArray lineid, out, in, ip, mobile, type;
    // A successful login fills the output arguments from the user's row; lineid is the extension
    // stored for Remote.
    EXPECT_TRUE(chat->Userlogin("Remote", "pw", lineid, out, in, ip, mobile, type));
    EXPECT_EQ(lineid, QByteArray("8100"));
    EXPECT_EQ(mobile, QByteArray("0"));
    // Names are compared case-sensitively, so remote fails; the failure still sets lineid, to "1".
    EXPECT_FALSE(chat->Userlogin("remote", "pw", lineid, out, in, ip, mobile, type));
    EXPECT_EQ(lineid, QByteArray("1"));

    // A failed SelectData travels as an absent Binary.
    EXPECT_FALSE(chat->SelectData(20, 1, "id", "id", "nosuch", "", "", rows, pages));
    EXPECT_FALSE(chat->Updata("update nosuch set a = 1"));
    EXPECT_TRUE(chat->Updata("update calltask set calljg = 3 where id = 1"));

    cds.loadBinary(chat->GetCityinfo("select id, calljg from calltask where id = 1").get());
    cds.setValue(0, QStringLiteral("calljg"), 9);
    // The row is deleted after it was read, so the delta of the changed calljg finds nothing to
    // update, and UpdateData raises the error count as an exception.
    sql(QStringLiteral("delete from calltask where id = 1"));
    const auto delta = packetToBinary(cds.delta());
    EXPECT_TRUE(errorOf([&] { chat->UpdateData(delta.get()); }).contains(QStringLiteral("There were 1 errors")));
    // An empty Binary cannot be decoded as a variant, so UpdateData refuses it with that reason.
    remoting::Binary empty;
    EXPECT_TRUE(
        errorOf([&] { chat->UpdateData(&empty); }).contains(QStringLiteral("Invalid binary format for a variant")));
}

TEST(DataAppServerDefinition, DescribesTheProviderOperations) {
    const remoting::LibraryModel m = remoting::LibraryModel::parse(AppServerLibraryRodl());
    EXPECT_EQ(m.name, QStringLiteral("AppServerLibrary"));
    const remoting::RodlService *s = m.findService(QStringLiteral("pelixIAppServer"));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->interfaces.size(), 1u);
    QStringList ops;
    for (const auto &op : s->interfaces[0].operations) ops << op.name;
    EXPECT_EQ(ops, (QStringList{"AS_ApplyUpdates", "AS_GetRecords", "AS_DataRequest", "AS_GetProviderNames",
                                "AS_GetParams", "AS_RowRequest", "AS_Execute"}));
    QStringList getRecords;
    // operations[1] is AS_GetRecords in the order checked above; each parameter is flattened to
    // name, type and flag, with the result listed first.
    for (const auto &p : s->interfaces[0].operations[1].params)
        getRecords << p.name + QLatin1Char(' ') + p.dataType + QLatin1Char(' ') + p.flag;
    EXPECT_EQ(getRecords, (QStringList{"Result Binary Result", "ProviderName WideString In", "Count Integer In",
                                       "RecsOut Integer Out", "Options Integer In", "CommandText WideString In",
                                       "Params Binary InOut", "OwnerData Binary InOut"}));

    // The WSDL generated from the same model must mention every operation and the service name.
    const QString wsdl = QString::fromUtf8(remoting::GenerateWsdl(m, QStringLiteral("http://localhost:8099/SOAP")));
    for (const QString &op : ops) EXPECT_TRUE(wsdl.contains(op)) << op.toStdString();
    EXPECT_TRUE(wsdl.contains(QStringLiteral("pelixIAppServer")));
}

TEST_F(DataEndpointTest, SoapPathServesTheDefinitionTheWsdlAndCalls) {
    addTasks(3);
    httplib::Client http("127.0.0.1", port);
    // The SOAP path answers the ?wsdl query with the definition and the ?rodl query with the
    // library bytes, unchanged.
    auto wsdl = http.Get("/AppServerSOAP?wsdl");
    ASSERT_TRUE(wsdl);
    EXPECT_EQ(wsdl->status, 200);
    EXPECT_NE(wsdl->body.find("AS_GetRecords"), std::string::npos);
    auto rodl = http.Get("/AppServerSOAP?rodl");
    ASSERT_TRUE(rodl);
    EXPECT_EQ(QByteArray::fromStdString(rodl->body), AppServerLibraryRodl());

    auto soapChannel =
        std::make_shared<remoting::TROHTTPClientChannel>(QStringLiteral("http://127.0.0.1:%1/AppServerSOAP").arg(port));
    // A SOAP message on its own channel reaches the same service as the binary proxy: nine
    // provider names and the three rows.
    TpelixIAppServer_Proxy soap(std::make_shared<remoting::SoapMessage>(kAppServerLibraryName, kpelixIAppServerName),
                                soapChannel);
    EXPECT_EQ(soap.AS_GetProviderNames().toStringList().size(), 9);
    QVariant params, owner;
    int recs = 0;
    ClientDataSet cds;
    cds.loadPacket(packetOf(soap.AS_GetRecords(QStringLiteral("DataSetProvider1"), -1, recs, 3,
                                               QStringLiteral("select id from calltask"), params, owner)));
    EXPECT_EQ(cds.rowCount(), 3);
}

TEST_F(DataEndpointTest, FieldsSayWhatTheDatabaseSaysOfTheirColumns) {
    // The composite primary key checks key flags without the auto-increment flag that a single
    // INTEGER PRIMARY KEY column gets.
    sql(QStringLiteral("CREATE TABLE facts (code CHAR(11) NOT NULL, part INTEGER NOT NULL, note NVARCHAR(20), "
                       "body TEXT NOT NULL DEFAULT '', PRIMARY KEY (code, part))"));
    QVariant owner, params;
    int recs = 0;
    const struct {
        const char *statement;
        QList<std::tuple<QString, qint32, quint8>> fields; // name, size, flags
    } cases[] = {
        {"select * from tuser",
         {{"id", 0, ffKey | ffAutoInc},
          {"aname", 50, ffRequired},
          {"apassword", 50, 0},
          {"lineid", 20, 0},
          {"outadd", 100, 0},
          {"inadd", 100, 0},
          {"callip", 100, 0},
          {"mobileadd", 0, 0},
          {"usertype", 20, 0}}},
        {"select id, calljg, lineid from calltask",
         {{"id", 0, ffKey | ffAutoInc}, {"calljg", 0, ffRequired}, {"lineid", 20, 0}}},
        // A composite key is no row id: nothing is made by the database.
        {"select * from facts",
         {{"code", 11, ffRequired | ffKey}, {"part", 0, ffRequired | ffKey}, {"note", 20, 0}, {"body", 0, ffRequired}}},
        // Expressions are no columns of the table.
        {"select count(*) as n, max(aname) as aname2 from tuser", {{"n", 0, 0}, {"aname2", 0, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.statement);
        // Count 0 returns only the field definitions. Sizes come from declared lengths: CHAR(11)
        // gives 11, while INTEGER and TEXT give 0.
        const DataPacket p = decodePacket(packetOf(app->AS_GetRecords(QStringLiteral("DataSetProvider2"), 0, recs, 1,
                                                                      QString::fromUtf8(c.statement), params, owner)));
        QList<std::tuple<QString, qint32, quint8>> got;
        for (const FieldDef &f : p.fields) got << std::make_tuple(f.name, f.size, f.flags);
        EXPECT_EQ(got, c.fields);
    }
}

TEST_F(DataEndpointTest, FieldsFollowTheirTableWhenItsSchemaChanges) {
    sql(QStringLiteral("CREATE TABLE facts (code CHAR(11) NOT NULL PRIMARY KEY, note NVARCHAR(20))"));
    QVariant owner, params;
    int recs = 0;
    auto fields = [&] {
        const DataPacket p = decodePacket(packetOf(app->AS_GetRecords(
            QStringLiteral("DataSetProvider2"), 0, recs, 1, QStringLiteral("select * from facts"), params, owner)));
        QList<std::tuple<QString, qint32, quint8>> got;
        for (const FieldDef &f : p.fields) got << std::make_tuple(f.name, f.size, f.flags);
        return got;
    };
    using Fields = QList<std::tuple<QString, qint32, quint8>>;
    const struct {
        // An empty change repeats the query on an unchanged schema, so a second reading must match
        // the first.
        const char *change; // made on another connection first
        Fields fields;
    } steps[] = {
        {"", {{"code", 11, ffRequired | ffKey}, {"note", 20, 0}}},
        {"", {{"code", 11, ffRequired | ffKey}, {"note", 20, 0}}},
        {"ALTER TABLE facts ADD COLUMN extra NVARCHAR(30) NOT NULL DEFAULT ''",
         {{"code", 11, ffRequired | ffKey}, {"note", 20, 0}, {"extra", 30, ffRequired}}},
        {"ALTER TABLE facts RENAME COLUMN note TO remark",
         {{"code", 11, ffRequired | ffKey}, {"remark", 20, 0}, {"extra", 30, ffRequired}}},
        {"DROP TABLE facts; CREATE TABLE facts (code INTEGER PRIMARY KEY, note CHAR(5) NOT NULL)",
         {{"code", 0, ffKey | ffAutoInc}, {"note", 5, ffRequired}}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.change);
        // A change of several statements is split at semicolons and each part is run alone; an
        // empty change yields no parts.
        for (const QString &statement : QString::fromLatin1(s.change).split(QLatin1Char(';'), Qt::SkipEmptyParts))
            sql(statement.trimmed());
        EXPECT_EQ(fields(), s.fields);
    }
}

TEST_F(DataEndpointTest, AnsiTextsTravelInTheServersCodePageOrAreRefused) {
    struct Guard {
        // The destructor restores the default code set even when an assertion leaves the test
        // early, so later tests are unaffected.
        ~Guard() { text::setAnsiCodeset(QString()); }
    } guard;
    addUser(QStringLiteral("张三"), QStringLiteral("密码"), 1, QStringLiteral("分机8"));
    addUser(QStringLiteral("smile"), QStringLiteral("pw"), 1, QStringLiteral("8\U0001F600"));
    // The same login must succeed under both code sets, with the name and password encoded and the
    // line id decoded in the code set in force.
    for (const char *codeset : {"UTF-8", "GBK"}) {
        SCOPED_TRACE(codeset);
        text::setAnsiCodeset(QString::fromLatin1(codeset));
        QByteArray lineid, out, in, ip, mobile, type;
        EXPECT_TRUE(chat->Userlogin(text::encodeChecked(QStringLiteral("张三"), codeset),
                                    text::encodeChecked(QStringLiteral("密码"), codeset), lineid, out, in, ip, mobile,
                                    type));
        EXPECT_EQ(text::decodeChecked(lineid, codeset), QStringLiteral("分机8"));
    }

    // Under GBK: bytes that are no GBK text, and a value GBK cannot hold, fail
    // the call with the reason; nothing is compared or sent as '?'.
    QByteArray lineid, out, in, ip, mobile, type;
    EXPECT_TRUE(errorOf([&] {
                    chat->Userlogin("\x81\x20", "pw", lineid, out, in, ip, mobile, type);
                }).contains(QStringLiteral("The bytes at position 1 are not text in the code page GBK")));
    EXPECT_TRUE(errorOf([&] {
                    chat->Userlogin("smile", "pw", lineid, out, in, ip, mobile, type);
                }).contains(QStringLiteral("The character U+1F600 at position 2 cannot be held in the code page GBK")));
    // The refused call leaves lineid untouched, so no partly converted value reaches the caller.
    EXPECT_TRUE(lineid.isEmpty());
}

namespace {
int openDescriptors() {
    // Counts the entries of the process's descriptor directory, which exists on Linux.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}
} // namespace

TEST_F(DataEndpointTest, FortyAppServerClientsKeepDescriptorsAndConnectionsBounded) {
    addTasks(30);
    const int before = openDescriptors();
    // 40 clients times 75 calls gives 3,000 calls; ok must reach that exact number.
    constexpr int kClients = 40, kCalls = 75; // 3,000 calls, every client on its own connection
    std::atomic<int> ok{0}, peak{before};
    std::mutex em;
    QStringList errors;
    // Counted after every answer, with the client's connection open and the
    // server's objects and database connections for the call in use.
    const auto notePeak = [&] {
        const int now = openDescriptors();
        // Raises peak only while now is larger. A failed compare_exchange_weak reloads seen, and
        // the loop stops once another thread has stored a value at least as large.
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {}
    };
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            // Each client thread builds its own channel and proxy, so no connection is shared
            // between threads.
            auto channel = std::make_shared<remoting::TROHTTPClientChannel>(url());
            TpelixIAppServer_Proxy p(std::make_shared<remoting::BinMessage>(), channel);
            for (int i = 0; i < kCalls; ++i) {
                try {
                    QVariant owner, params;
                    int recs = 0;
                    // Calls rotate over providers 1 to 6 by (t + i) % 6, spreading the load across
                    // service objects.
                    const QString provider = QStringLiteral("DataSetProvider%1").arg(1 + (t + i) % 6);
                    p.AS_GetRecords(provider, -1, recs, 3, QStringLiteral("select id, callname from calltask"), params,
                                    owner);
                    // A call counts only if it returned all 30 rows.
                    if (recs == 30) ++ok;
                } catch (const std::exception &e) {
                    std::lock_guard l(em);
                    errors << kesta::messageOf(e);
                }
                notePeak();
            }
        });
    for (auto &c : clients) c.join();
    EXPECT_TRUE(errors.isEmpty()) << errors.first().toStdString();
    EXPECT_EQ(ok.load(), kClients * kCalls);
    // Client and server sockets of the 40 connections, and the database's pool
    // (a file and its write-ahead log and index each), whatever the number of
    // pooled service objects and threads.
    EXPECT_LE(db::ConnectionPool::openCount(), db::ConnectionPool::maxPerDatabase());
    // The bound allows two sockets per client, three files per pooled connection, plus 40 spare.
    // With a pool limit of 4, for example, the rise must stay under 80 + 12 + 40 = 132.
    EXPECT_LT(peak.load() - before, 2 * kClients + 3 * db::ConnectionPool::maxPerDatabase() + 40);
}
